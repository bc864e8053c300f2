// Children the program spawns (the shell's relaunch, "kill") inherit the standard streams and no
// other descriptor of ours.
#pragma once

#include <spawn.h>

namespace comun {

// Adds to `banderas` and `acciones` what this platform needs for that (the platform's half);
// an error number, or 0.
int solo_lo_estandar(short& banderas, posix_spawn_file_actions_t& acciones);

}  // namespace comun
