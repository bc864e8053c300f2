/*
 * Fills one 64-bit word with getrandom, asking again when a signal interrupts the call and ending
 * the process on any other outcome.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "ids/aleatorio_del_sistema.h"

namespace ids {

std::uint64_t aleatorio_del_sistema() {
  std::uint64_t v = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&v, sizeof v, 0);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
    if (n < 0 && errno == EINTR) continue;
    std::fputs("getrandom falló\n", stderr);
    std::abort();
  }
}

}  // namespace ids
