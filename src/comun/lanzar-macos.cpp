#include "comun/lanzar.h"

namespace comun {

// Darwin creates sockets without close-on-exec (no SOCK_CLOEXEC, no accept4): a socket accepted
// by another thread an instant before the spawn would leak into the child. CLOEXEC_DEFAULT
// closes everything in the child but what is inherited explicitly.
int solo_lo_estandar(short& banderas, posix_spawn_file_actions_t& acciones) {
  banderas |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = 0; fd <= 2; ++fd)
    if (const int e = posix_spawn_file_actions_addinherit_np(&acciones, fd); e != 0) return e;
  return 0;
}

}  // namespace comun
