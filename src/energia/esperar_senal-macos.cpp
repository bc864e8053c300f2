#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "energia/esperar_senal.h"

namespace energia::so {

// Darwin has no sigtimedwait: the pending set is looked at every 10 ms, and a signal found
// there is taken with sigwait, which then returns at once.
int esperar_senal(std::uint64_t ms, const sigset_t& senales) {
  using reloj = std::chrono::steady_clock;
  const auto fin = reloj::now() + std::chrono::milliseconds(ms);
  for (;;) {
    sigset_t pendientes;
    sigemptyset(&pendientes);
    if (sigpending(&pendientes) == 0) {
      for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&senales, s) != 1 || sigismember(&pendientes, s) != 1) continue;
        sigset_t una;
        sigemptyset(&una);
        sigaddset(&una, s);
        int tomada = 0;
        if (sigwait(&una, &tomada) == 0) return tomada;
      }
    }
    const auto falta = fin - reloj::now();
    if (falta <= reloj::duration::zero()) return 0;
    std::this_thread::sleep_for(std::min<reloj::duration>(falta, std::chrono::milliseconds(10)));
  }
}

}  // namespace energia::so
