// Waiting a while for one of a few blocked signals (the platform's half).
#pragma once

#include <signal.h>

#include <cstdint>

namespace energia::so {

// Waits `ms`, or less when one of `senales` (blocked in the calling thread) arrives first; takes
// that signal and returns it, or 0 when the time is up.
int esperar_senal(std::uint64_t ms, const sigset_t& senales);

}  // namespace energia::so
