/*
 * Waits with sigtimedwait against a deadline fixed once, so an interruption by some other signal
 * resumes with the time left instead of starting over.
 */
#include <cerrno>
#include <chrono>
#include <ctime>

#include "energia/esperar_senal.h"

namespace energia::so {

int esperar_senal(std::uint64_t ms, const sigset_t& senales) {
  using reloj = std::chrono::steady_clock;
  const auto fin = reloj::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto falta = fin - reloj::now();
    if (falta <= reloj::duration::zero()) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(falta).count();
    // Splits the remainder into seconds and nanoseconds: 1500 ms becomes {1, 500000000}.
    const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int s = ::sigtimedwait(&senales, nullptr, &t);
    if (s > 0) return s;
    if (errno != EINTR) return 0;  // EAGAIN: the time is up
  }
}

}  // namespace energia::so
