// The engine inbox: every thread with something to tell the engine sends a `Mensaje` here, and
// the engine loop is its only reader. Sending never blocks (the queue is unbounded); once the
// engine has stopped reading, sends fail and the message is dropped (an `Acuse` inside it then
// releases its waiter at once).
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "control/mensaje.h"

namespace control {

namespace detalle {
struct EstadoBuzon;
}

struct Buzon;
// A new inbox: hand copies of `remitente` to the senders, `receptor` to the engine loop.
Buzon crear_buzon();

// A sending handle; copy it to give another thread its own.
class Remitente {
 public:
  Remitente() = default;  // sends nowhere: every send fails
  // False when the receiver is gone (or the handle is empty); the message is dropped.
  bool enviar(Mensaje mensaje) const;

 private:
  friend Buzon crear_buzon();
  explicit Remitente(std::shared_ptr<detalle::EstadoBuzon> e) : estado_(std::move(e)) {}
  std::shared_ptr<detalle::EstadoBuzon> estado_;
};

// The receiving side, owned by the engine loop. Dropping it closes the inbox and drops what waits.
class Receptor {
 public:
  Receptor(Receptor&&) noexcept = default;
  Receptor& operator=(Receptor&&) noexcept;
  Receptor(const Receptor&) = delete;
  Receptor& operator=(const Receptor&) = delete;
  ~Receptor();

  // The next message, waiting for one until `limite` (a past limit does not block); none if none came.
  std::optional<Mensaje> esperar_hasta(std::chrono::steady_clock::time_point limite);
  // The next message already waiting, without blocking.
  std::optional<Mensaje> tomar();

 private:
  friend Buzon crear_buzon();
  explicit Receptor(std::shared_ptr<detalle::EstadoBuzon> e) : estado_(std::move(e)) {}
  void cerrar();
  std::shared_ptr<detalle::EstadoBuzon> estado_;
};

struct Buzon {
  Remitente remitente;
  Receptor receptor;
};

}  // namespace control
