/*
 * A mutex-guarded flag shared by both handles carries the acknowledgement; once set it is never
 * cleared, so a wait that begins afterwards returns true at once.
 */
#include "control/acuse.h"

#include <condition_variable>
#include <mutex>

namespace control {

namespace detalle {
struct EstadoAcuse {
  std::mutex mutex;
  std::condition_variable cv;
  bool listo = false;
};
}  // namespace detalle

namespace {
void liberar(detalle::EstadoAcuse& e) {
  {
    std::lock_guard lock(e.mutex);
    e.listo = true;
  }
  e.cv.notify_all();
}
}  // namespace

Acuse& Acuse::operator=(Acuse&& o) noexcept {
  if (this != &o) {
    acusar();
    estado_ = std::move(o.estado_);
  }
  return *this;
}

Acuse::~Acuse() { acusar(); }

void Acuse::acusar() {
  // The handle is emptied before releasing, so a second call, or the destructor after an explicit
  // one, finds null and does nothing.
  if (auto e = std::exchange(estado_, nullptr)) liberar(*e);
}

bool EsperaAcuse::esperar(std::chrono::steady_clock::duration limite) const {
  std::unique_lock lock(estado_->mutex);
  return estado_->cv.wait_for(lock, limite, [&] { return estado_->listo; });
}

ParAcuse crear_acuse() {
  auto e = std::make_shared<detalle::EstadoAcuse>();
  return ParAcuse{Acuse(e), EsperaAcuse(e)};
}

}  // namespace control
