#include "control/cola.h"

#include <atomic>
#include <cstdint>
#include <vector>

#include "comun/senal.h"

namespace control {

namespace detalle {
// A single-producer, single-consumer ring. `senal` is the word the taker sleeps on: it changes
// after every offer and at closing, so a change between the taker's check and its sleep is seen.
struct EstadoCola {
  explicit EstadoCola(std::size_t capacidad) : ranuras(capacidad) {}
  std::vector<LineaCompartida> ranuras;
  std::atomic<std::uint64_t> ofrecidas{0};
  std::atomic<std::uint64_t> tomadas{0};
  comun::Senal senal;
  std::atomic<bool> sin_emisor{false};
  std::atomic<bool> sin_receptor{false};
};
}  // namespace detalle

EmisorCola& EmisorCola::operator=(EmisorCola&& o) noexcept {
  if (this != &o) {
    cerrar();
    estado_ = std::move(o.estado_);
  }
  return *this;
}

EmisorCola::~EmisorCola() { cerrar(); }

void EmisorCola::cerrar() {
  if (!estado_) return;
  estado_->sin_emisor.store(true, std::memory_order_release);
  estado_->senal.avisar_todos();
  estado_.reset();
}

// Hot path of every broadcast: no allocation, no lock, no wait.
Oferta EmisorCola::ofrecer(const LineaCompartida& linea) {
  auto& e = *estado_;
  if (e.sin_receptor.load(std::memory_order_acquire)) return Oferta::Cerrada;
  const std::uint64_t o = e.ofrecidas.load(std::memory_order_relaxed);
  if (o - e.tomadas.load(std::memory_order_acquire) >= e.ranuras.size()) return Oferta::Llena;
  e.ranuras[o % e.ranuras.size()] = linea;
  e.ofrecidas.store(o + 1, std::memory_order_release);
  e.senal.avisar_uno();
  return Oferta::Tomada;
}

ReceptorCola& ReceptorCola::operator=(ReceptorCola&& o) noexcept {
  if (this != &o) {
    cerrar();
    estado_ = std::move(o.estado_);
  }
  return *this;
}

ReceptorCola::~ReceptorCola() { cerrar(); }

void ReceptorCola::cerrar() {
  if (!estado_) return;
  estado_->sin_receptor.store(true, std::memory_order_release);
  estado_.reset();
}

LineaCompartida ReceptorCola::tomar() {
  auto& e = *estado_;
  for (;;) {
    const std::uint32_t visto = e.senal.leer();
    const std::uint64_t t = e.tomadas.load(std::memory_order_relaxed);
    if (t < e.ofrecidas.load(std::memory_order_acquire)) {
      LineaCompartida linea = std::move(e.ranuras[t % e.ranuras.size()]);
      e.tomadas.store(t + 1, std::memory_order_release);
      return linea;
    }
    if (e.sin_emisor.load(std::memory_order_acquire)) {
      // The last offers happen before the close: look once more before reporting the end.
      if (t < e.ofrecidas.load(std::memory_order_acquire)) continue;
      return nullptr;
    }
    e.senal.esperar(visto);
  }
}

ParCola crear_cola(std::size_t capacidad) {
  auto e = std::make_shared<detalle::EstadoCola>(capacidad);
  return ParCola{EmisorCola(e), ReceptorCola(e)};
}

}  // namespace control
