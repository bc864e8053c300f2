// No sleep counter is read here: the engine takes a wall clock running ahead of the monotonic one
// for a sleep.
#include "motor/reloj.h"

namespace motor {

std::optional<std::uint64_t> tiempo_dormido_ms() { return std::nullopt; }

}  // namespace motor
