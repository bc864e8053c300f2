// The kernel's two tick counters differ only in sleep: the continuous one counts it, the absolute
// one does not, so their difference is exactly the time asleep (as CLOCK_BOOTTIME against
// CLOCK_MONOTONIC on Linux). Apple's libc++ runs std::chrono::steady_clock through sleep, so the
// engine's clock takes that time off it.
#include <mach/mach_time.h>

#include "motor/reloj.h"

namespace motor {
namespace {

// Nanoseconds asleep since the machine started.
std::uint64_t ns_dormidos() {
  static const mach_timebase_info_data_t base = [] {
    mach_timebase_info_data_t b{};
    if (mach_timebase_info(&b) != 0 || b.denom == 0) b = {1, 1};
    return b;
  }();
  // Absolute between two continuous readings, the earlier one used: a preemption between the
  // calls can then only hide time, never invent it.
  const std::uint64_t c = mach_continuous_time();
  const std::uint64_t a = mach_absolute_time();
  const std::uint64_t ticks = c > a ? c - a : 0;
  return ticks / base.denom * base.numer + ticks % base.denom * base.numer / base.denom;
}

}  // namespace

std::optional<std::uint64_t> tiempo_dormido_ms() { return ns_dormidos() / 1'000'000; }

std::chrono::nanoseconds adelanto_dormido() { return std::chrono::nanoseconds(ns_dormidos()); }

}  // namespace motor
