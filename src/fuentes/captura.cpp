/*
 * Runs one device's capture loop on its own thread and steers it from the engine through the
 * shared `Comun`. Setters write the choice or exclusion under `cerrojo`, advance `cambios`, then
 * call `avisar` to end the loop's wait. Stopping raises a flag and joins, after which the source
 * can be started again.
 */
#include "fuentes/captura.h"

#include <system_error>

#include "comun/hilo.h"
#include "fuentes/sonido.h"

namespace fuentes {

std::unique_ptr<Captura> Captura::nueva(bool equipo, std::optional<std::string> elegido,
                                        std::optional<std::int32_t> excluir) {
  return std::make_unique<Captura>(equipo, std::move(elegido), excluir);
}

Captura::Captura(bool equipo, std::optional<std::string> elegido, std::optional<std::int32_t> excluir)
    : equipo_(equipo) {
  // "predeterminada" and an absent value both leave `elegido` empty, which means following the
  // system default.
  if (elegido != "predeterminada") comun_->elegido = std::move(elegido);
  comun_->excluir = excluir;
}

Captura::~Captura() { parar(); }

comun::Resultado<void> Captura::arrancar() {
  // A second start while the thread is still unjoined changes nothing and succeeds.
  if (hilo_.joinable()) return {};
  comun_->parar.store(false);
  try {
    // The thread holds its own references: the loop never outlives what it touches.
    hilo_ = std::thread([equipo = equipo_, entrada = entrada_, comun = comun_] {
      const std::string_view nombre = equipo ? "equipo" : "microfono";
      comun::nombrar_hilo(nombre);
      const std::shared_ptr<captura::Sonido> sonido = captura::sonido_del_sistema(nombre);
      {
        std::lock_guard c(comun->cerrojo);
        comun->sonido = sonido;
      }
      captura::bucle(equipo, entrada, *comun, *sonido);
      // `c` is destroyed before the local `sonido`, so the lock is released before this thread
      // drops its own reference.
      std::lock_guard c(comun->cerrojo);
      comun->sonido.reset();
    });
  } catch (const std::system_error& e) {
    return comun::fallo(comun::Error::del_sistema(e.code().value()));
  }
  return {};
}

void Captura::parar() {
  // The flag goes up before the wake-up, so the woken loop finds it set; `kParada` is written
  // after the join so the loop cannot overwrite it.
  comun_->parar.store(true);
  comun_->avisar();
  if (hilo_.joinable()) hilo_.join();
  entrada_->estado.store(mezclador::kParada);
}

void Captura::elegir(std::optional<std::string> id) {
  if (id == "predeterminada") id.reset();
  {
    std::lock_guard c(comun_->cerrojo);
    comun_->elegido = std::move(id);
  }
  comun_->cambios.fetch_add(1);
  comun_->avisar();
}

void Captura::excluir(std::int32_t pid) {
  {
    std::lock_guard c(comun_->cerrojo);
    // Repeating the same pid leaves `cambios` alone.
    if (comun_->excluir == pid) return;
    comun_->excluir = pid;
  }
  if (!equipo_) return;  // only the computer-audio capture is rebuilt for it
  comun_->cambios.fetch_add(1);
  comun_->avisar();
}

std::optional<bool> Captura::altavoces() const {
  if (!equipo_) return std::nullopt;
  switch (comun_->altavoces.load(std::memory_order_relaxed)) {
    case 1: return true;
    case 2: return false;
    default: return std::nullopt;
  }
}

std::vector<Suceso> Captura::sucesos() { return comun_->tomar_sucesos(); }

}  // namespace fuentes
