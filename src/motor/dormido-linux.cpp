// CLOCK_BOOTTIME is CLOCK_MONOTONIC plus the time spent suspended, so their difference counts
// exactly the time asleep. Unlike the wall clock it cannot be stepped (NTP, a user setting the
// time), so a step is never taken for a sleep.
#include <ctime>

#include "motor/reloj.h"

namespace motor {
namespace {

std::int64_t ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::optional<std::uint64_t> tiempo_dormido_ms() {
  // The two clocks cannot be read at once: a reading preempted between the two calls would look
  // like a short sleep, so the boot clock is read between two monotonic readings and the later one
  // is used (a preemption can then only hide time, never invent it); a reading that took over a
  // millisecond is taken again.
  std::int64_t diferencia = 0;
  for (int intento = 0; intento < 3; ++intento) {
    timespec m1{}, b{}, m2{};
    if (clock_gettime(CLOCK_MONOTONIC, &m1) != 0 || clock_gettime(CLOCK_BOOTTIME, &b) != 0 ||
        clock_gettime(CLOCK_MONOTONIC, &m2) != 0)
      return std::nullopt;
    diferencia = ns(b) - ns(m2);
    if (ns(m2) - ns(m1) < 1'000'000) break;
  }
  if (diferencia < 0) diferencia = 0;
  return static_cast<std::uint64_t>(diferencia / 1'000'000);
}

// steady_clock is CLOCK_MONOTONIC here: it stops while the machine sleeps.
std::chrono::nanoseconds adelanto_dormido() { return std::chrono::nanoseconds(0); }

}  // namespace motor
