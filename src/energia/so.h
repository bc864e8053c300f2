// The system half of the power module. This header holds what the rest of the program asks of
// the operating system about processes and power.
#pragma once

#include <cstdint>
#include <optional>

#include "comun/error.h"
#include "control/buzon.h"

namespace energia::so {

// The engine inbox handle stored by `vigilar`; a copy, or none before `vigilar`.
std::optional<control::Remitente> motor();

// Handler of SIGTERM, SIGINT and SIGHUP: only notes the first signal and wakes the termination
// watch, which sleeps until then.
void al_terminar(int senal);

// Starts the platform's power watch (sleep, wake-up and shutdown notices to `motor()`, and the
// idle-sleep holds of `impedir_reposo`); absent where the platform offers none.
void vigilar_energia();

// Stops process `pid` with the system "kill" (-STOP), waits `ms`, lets it continue (-CONT).
// The exit status of "kill" is not examined; only a failure to run it is an error.
comun::Resultado<void> suspender(std::uint32_t pid, std::uint64_t ms);

// "kill" takes 0 as its own process group and 2^31 or more as a negative number (-1 is
// every process): such pids are refused before anything runs.
bool pid_suspendible(std::uint32_t pid);

}  // namespace energia::so
