// The acknowledgement of a notice: the sender of a notice waits until the engine has handled it.
// It is a one-slot queue without data; the engine acknowledges by sending on `Acuse` or by simply
// dropping it, and either releases the waiter, so a notice can never leave its sender hanging.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

namespace control {

namespace detalle {
struct EstadoAcuse;
}

struct ParAcuse;
// A new acknowledgement: `acuse` goes into the notice, `espera` stays with its sender.
ParAcuse crear_acuse();

// Sending side, carried inside the notice. Move-only; dropping it counts as acknowledging.
class Acuse {
 public:
  Acuse() = default;  // empty: acknowledges nothing
  Acuse(Acuse&&) noexcept = default;
  Acuse& operator=(Acuse&& o) noexcept;
  Acuse(const Acuse&) = delete;
  Acuse& operator=(const Acuse&) = delete;
  ~Acuse();

  // Sends the acknowledgement now; later calls and the drop do nothing more.
  void acusar();

 private:
  friend ParAcuse crear_acuse();
  explicit Acuse(std::shared_ptr<detalle::EstadoAcuse> e) : estado_(std::move(e)) {}
  std::shared_ptr<detalle::EstadoAcuse> estado_;
};

// Receiving side, kept by the sender of the notice.
class EsperaAcuse {
 public:
  // True once the engine acknowledged or dropped the handle; false when `limite` passed first.
  bool esperar(std::chrono::steady_clock::duration limite) const;

 private:
  friend ParAcuse crear_acuse();
  explicit EsperaAcuse(std::shared_ptr<detalle::EstadoAcuse> e) : estado_(std::move(e)) {}
  std::shared_ptr<detalle::EstadoAcuse> estado_;
};

struct ParAcuse {
  Acuse acuse;
  EsperaAcuse espera;
};

}  // namespace control
