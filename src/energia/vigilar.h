// The watches that tell the engine about the world outside: the termination signal (and, where
// the platform has them, sleep and wake-up). They reach the engine only through its inbox.
#pragma once

#include "control/buzon.h"

namespace energia {

// Stores the inbox handle and starts the watches, once per process; a second call drops the
// handle and starts nothing.
void vigilar(control::Remitente motor);

}  // namespace energia
