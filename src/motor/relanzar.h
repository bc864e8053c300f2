// Starting the shell again after it vanished without saying goodbye.
#pragma once

#include <string>
#include <vector>

namespace motor {

// Starts `orden[0]` with `orden[1..]` as a new process, without a shell in between, inheriting
// the standard streams and the environment (and no other descriptor: ours are close-on-exec;
// nor our ignored SIGPIPE: the child gets its default action).
// Does not wait for it; the child is reaped in the background so it never lingers as a zombie.
// True when the process started.
bool relanzar(const std::vector<std::string>& orden);

}  // namespace motor
