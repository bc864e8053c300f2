// The two clocks the engine lives by, and its wait on the inbox. The real one reads the system;
// tests put in one they drive by hand, since a real sleep or clock jump cannot be had on demand.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "control/buzon.h"

namespace motor {

using Instante = std::chrono::steady_clock::time_point;

struct Reloj {
  virtual ~Reloj() = default;
  // Monotonic; does not advance while the machine sleeps.
  virtual Instante ahora() = 0;
  // Wall clock, ms since the epoch (0 before it).
  virtual std::uint64_t pared_ms() = 0;
  // Time the machine has spent asleep since it started, in ms, from a counter that only a sleep
  // moves; none where the system keeps no such counter. Without it a wall clock running ahead of
  // the monotonic one has to stand for a sleep, and a step of the wall clock looks the same.
  virtual std::optional<std::uint64_t> dormido_ms() = 0;
  // The next message of the inbox, waiting for it at most until `limite`.
  virtual std::optional<control::Mensaje> esperar(control::Receptor& buzon, Instante limite) = 0;
};

// Whole milliseconds from `desde` to `hasta`; 0 when `hasta` is not later.
inline std::uint64_t ms_entre(Instante desde, Instante hasta) {
  if (hasta <= desde) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(hasta - desde).count());
}

// The system's clocks.
Reloj& reloj_del_sistema();

// The system's count of time asleep (the platform half of `Reloj::dormido_ms`).
std::optional<std::uint64_t> tiempo_dormido_ms();

// How far std::chrono::steady_clock has run while the machine slept (the platform half): 0 where
// it stops in sleep, as on Linux; the engine's clock takes it off.
std::chrono::nanoseconds adelanto_dormido();

}  // namespace motor
