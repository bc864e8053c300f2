/*
 * Reads the realtime clock, which can be set back, so later calls may return less.
 */
#include "comun/reloj.h"

#include <ctime>

namespace comun {

std::uint64_t ahora_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace comun
