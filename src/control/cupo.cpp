#include "control/cupo.h"

#include <atomic>
#include <utility>

#include "comun/senal.h"

namespace control {

namespace detalle {
struct EstadoCupo {
  std::atomic<std::uint32_t> tomadas{0};
  comun::Senal senal;  // changes whenever a place is freed
};

// Frees its place when the last copy of the request's token goes, on whatever thread.
struct Prenda {
  explicit Prenda(std::shared_ptr<EstadoCupo> c) : cupo(std::move(c)) {}
  Prenda(const Prenda&) = delete;
  Prenda& operator=(const Prenda&) = delete;
  std::shared_ptr<EstadoCupo> cupo;
  ~Prenda() {
    cupo->tomadas.fetch_sub(1);
    cupo->senal.avisar_todos();
  }
};
}  // namespace detalle

Cupo::Cupo() : estado_(std::make_shared<detalle::EstadoCupo>()) {}

Ficha Cupo::tomar() {
  auto& e = *estado_;
  for (;;) {
    const std::uint32_t visto = e.senal.leer();
    if (e.tomadas.load() < kPeticionesEnEspera) break;
    e.senal.esperar(visto);
  }
  e.tomadas.fetch_add(1);  // only the connection's own thread takes places
  return Ficha{std::make_shared<detalle::Prenda>(estado_)};
}

}  // namespace control
