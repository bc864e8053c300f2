// The full sync every durable step of the storage rests on: the data reaches the drive itself,
// not only the system's cache. Each platform provides its half.
#pragma once

#include "comun/error.h"

namespace disco {

// Retried for as long as it is interrupted (EINTR); any other failure is returned with its kind.
comun::Resultado<void> sincronizar(int fd);

}  // namespace disco
