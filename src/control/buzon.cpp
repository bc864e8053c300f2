/*
 * Messages travel through one mutex-guarded deque shared by the handles of an inbox. `enviar`
 * pushes at the back and the receiver pops from the front, so they come out in queueing order.
 * `cerrar` sets its flag under the same mutex: what is still queued is dropped there, and later
 * sends are refused.
 */
#include "control/buzon.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace control {

namespace detalle {
struct EstadoBuzon {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Mensaje> cola;
  bool cerrado = false;  // the receiver is gone
};
}  // namespace detalle

bool Remitente::enviar(Mensaje mensaje) const {
  if (!estado_) return false;
  {
    std::lock_guard lock(estado_->mutex);
    if (estado_->cerrado) return false;  // `mensaje` is destroyed after the lock is released
    estado_->cola.push_back(std::move(mensaje));
  }
  estado_->cv.notify_one();
  return true;
}

Receptor& Receptor::operator=(Receptor&& o) noexcept {
  if (this != &o) {
    // Closes the inbox being replaced, so its senders start failing instead of filling a queue
    // nobody reads.
    cerrar();
    estado_ = std::move(o.estado_);
  }
  return *this;
}

Receptor::~Receptor() { cerrar(); }

void Receptor::cerrar() {
  if (!estado_) return;
  std::deque<Mensaje> restantes;
  {
    std::lock_guard lock(estado_->mutex);
    estado_->cerrado = true;
    restantes.swap(estado_->cola);
  }
  // Dropped outside the lock: an Acuse in them takes its own lock to release its waiter.
  restantes.clear();
  estado_.reset();
}

// Needs a handle not moved from. The queue is checked before any waiting, so a message already
// there is returned even past `limite`.
std::optional<Mensaje> Receptor::esperar_hasta(std::chrono::steady_clock::time_point limite) {
  std::unique_lock lock(estado_->mutex);
  if (!estado_->cv.wait_until(lock, limite, [&] { return !estado_->cola.empty(); })) return std::nullopt;
  Mensaje m = std::move(estado_->cola.front());
  estado_->cola.pop_front();
  return m;
}

std::optional<Mensaje> Receptor::tomar() {
  std::lock_guard lock(estado_->mutex);
  if (estado_->cola.empty()) return std::nullopt;
  Mensaje m = std::move(estado_->cola.front());
  estado_->cola.pop_front();
  return m;
}

Buzon crear_buzon() {
  auto e = std::make_shared<detalle::EstadoBuzon>();
  return Buzon{Remitente(e), Receptor(e)};
}

}  // namespace control
