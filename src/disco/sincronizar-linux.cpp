#include <unistd.h>

#include <cerrno>

#include "disco/sincronizar.h"

namespace disco {

// fsync on Linux already flushes the drive's write cache (a barrier / FUA on the device).
comun::Resultado<void> sincronizar(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return comun::fallo(comun::Error::del_sistema(errno));
  }
  return {};
}

}  // namespace disco
