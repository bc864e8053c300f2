#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "disco/sincronizar.h"

namespace disco {

// F_FULLFSYNC asks the drive to flush its own cache; plain fsync on macOS does not. Some volumes
// refuse it (network shares, some removable and FAT/exFAT drives): there fsync is the most the
// volume offers, and refusing to record on them would lose the whole meeting rather than risk
// its last second. Any other error is a real failure of the write and is reported.
comun::Resultado<void> sincronizar(int fd) {
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY) return comun::fallo(comun::Error::del_sistema(errno));
    break;
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return comun::fallo(comun::Error::del_sistema(errno));
  }
  return {};
}

}  // namespace disco
