// Simulated kernel clocks, in Apple silicon's timebase (125/3 ns a tick): the absolute clock is
// this machine's monotonic clock, the continuous one adds the sleep a test pretends.
#include <mach/mach_time.h>

#include <ctime>

#include "macos/simulado/simulado.h"

using namespace simulado;

namespace {

constexpr std::uint32_t kNumer = 125, kDenom = 3;

std::uint64_t ns_monotonicos() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

extern "C" {

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  info->numer = kNumer;
  info->denom = kDenom;
  return 0;
}

std::uint64_t mach_absolute_time(void) { return ns_monotonicos() * kDenom / kNumer; }

std::uint64_t mach_continuous_time(void) {
  return (ns_monotonicos() + sistema().dormido_ns) * kDenom / kNumer;
}

}  // extern "C"
