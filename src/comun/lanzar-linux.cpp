#include "comun/lanzar.h"

namespace comun {

// Every descriptor the program opens is close-on-exec from its creation (O_CLOEXEC,
// SOCK_CLOEXEC, accept4), so there is nothing to add.
int solo_lo_estandar(short&, posix_spawn_file_actions_t&) { return 0; }

}  // namespace comun
