// Wall-clock milliseconds since the Unix epoch, 0 when the clock reads earlier.
#pragma once

#include <cstdint>

namespace comun {

std::uint64_t ahora_ms();

}  // namespace comun
