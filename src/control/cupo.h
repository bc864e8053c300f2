// How many of one connection's requests may wait in the engine inbox at once. A client that
// sends faster than the engine serves waits here (and, through TCP, so does its sender) instead
// of growing the inbox without end: the inbox is otherwise unbounded, so that no notice of the
// power watch ever waits.
#pragma once

#include <cstdint>
#include <memory>

namespace control {

// Far above what a shell sends at once (one command, then its reply).
inline constexpr std::uint32_t kPeticionesEnEspera = 32;

namespace detalle {
struct EstadoCupo;
}

// A place in a connection's `Cupo`, held by the request while it waits or is served; the last
// copy dropped frees it. Empty: no place held.
struct Ficha {
  std::shared_ptr<void> prenda;
};

class Cupo {
 public:
  Cupo();
  // Waits until fewer than `kPeticionesEnEspera` places are held, then takes one.
  Ficha tomar();

 private:
  std::shared_ptr<detalle::EstadoCupo> estado_;
};

}  // namespace control
