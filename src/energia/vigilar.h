// The watches that tell the engine about the world outside: the signals that end the process
// (SIGTERM, Ctrl-C's SIGINT, a closed terminal's SIGHUP) and, where the platform has them, sleep,
// wake-up and shutdown. They reach the engine only through its inbox.
#pragma once

#include "control/buzon.h"

namespace energia {

// Stores the inbox handle and starts the watches, once per process; a second call drops the
// handle and starts nothing.
void vigilar(control::Remitente motor);

}  // namespace energia
