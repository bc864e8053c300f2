// The outgoing queue of one connection: the engine offers lines without ever waiting, the
// connection's writer thread takes them. Bounded (a client that stops reading costs at most
// `capacidad` lines) and free of locks, so that offering a line while the channel's list is
// locked never takes a second lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace control {

inline constexpr std::size_t kCapacidadCola = 1024;

// One line shared by every queue it is offered to: a broadcast copies a pointer, not the text.
using LineaCompartida = std::shared_ptr<const std::string>;

enum class Oferta { Tomada, Llena, Cerrada };

namespace detalle {
struct EstadoCola;
}

struct ParCola;
ParCola crear_cola(std::size_t capacidad = kCapacidadCola);

// Sending side. One owner at a time offers (the channel's list lock orders them); dropping it
// closes the queue: the taker gets what is left, then the end.
class EmisorCola {
 public:
  EmisorCola(EmisorCola&&) noexcept = default;
  EmisorCola& operator=(EmisorCola&&) noexcept;
  EmisorCola(const EmisorCola&) = delete;
  EmisorCola& operator=(const EmisorCola&) = delete;
  ~EmisorCola();

  // Never waits. Full: `capacidad` lines are waiting. Closed: the taking side is gone.
  Oferta ofrecer(const LineaCompartida& linea);

 private:
  friend ParCola crear_cola(std::size_t);
  explicit EmisorCola(std::shared_ptr<detalle::EstadoCola> e) : estado_(std::move(e)) {}
  void cerrar();
  std::shared_ptr<detalle::EstadoCola> estado_;
};

// Taking side, owned by the writer thread; dropping it makes later offers find the queue closed.
class ReceptorCola {
 public:
  ReceptorCola(ReceptorCola&&) noexcept = default;
  ReceptorCola& operator=(ReceptorCola&&) noexcept;
  ReceptorCola(const ReceptorCola&) = delete;
  ReceptorCola& operator=(const ReceptorCola&) = delete;
  ~ReceptorCola();

  // The next line, waiting as long as needed; null once the queue is closed and empty.
  LineaCompartida tomar();

 private:
  friend ParCola crear_cola(std::size_t);
  explicit ReceptorCola(std::shared_ptr<detalle::EstadoCola> e) : estado_(std::move(e)) {}
  void cerrar();
  std::shared_ptr<detalle::EstadoCola> estado_;
};

struct ParCola {
  EmisorCola emisor;
  ReceptorCola receptor;
};

}  // namespace control
