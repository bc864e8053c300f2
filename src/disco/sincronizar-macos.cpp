#include <fcntl.h>

#include <cerrno>

#include "disco/sincronizar.h"

namespace disco {

// F_FULLFSYNC asks the drive to flush its own cache; plain fsync on macOS does not.
comun::Resultado<void> sincronizar(int fd) {
  while (::fcntl(fd, F_FULLFSYNC) == -1) {
    if (errno != EINTR) return comun::fallo(comun::Error::del_sistema(errno));
  }
  return {};
}

}  // namespace disco
