/*
 * Creates the folder and opens its lock file, then tries the lock without waiting, so a busy
 * folder is reported at once.
 */
#include "motor/bloqueo.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "disco/atomico.h"

namespace motor {

comun::Resultado<std::optional<comun::Fd>> bloquear(const std::filesystem::path& carpeta) {
  if (auto r = disco::crear_carpetas(carpeta); !r) return comun::fallo(r.error());
  comun::Fd fd(::open((carpeta / kCerrojo).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return comun::fallo(comun::Error::del_sistema(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A lock held elsewhere is an expected outcome, not an error: success with an empty optional.
    if (errno == EWOULDBLOCK) return std::optional<comun::Fd>();
    return comun::fallo(comun::Error::del_sistema(errno));
  }
  return std::optional<comun::Fd>(std::move(fd));
}

}  // namespace motor
