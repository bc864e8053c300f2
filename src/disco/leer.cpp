#include "disco/leer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "comun/fd.h"

namespace disco {

comun::Resultado<std::string> leer_todo(int fd) {
  std::string contenido;
  char bloque[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, bloque, sizeof bloque);
    if (n < 0) {
      if (errno == EINTR) continue;
      return comun::fallo(comun::Error::del_sistema(errno));
    }
    if (n == 0) return contenido;
    contenido.append(bloque, static_cast<std::size_t>(n));
  }
}

comun::Resultado<std::string> leer_archivo(const std::filesystem::path& ruta) {
  comun::Fd fd(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return comun::fallo(comun::Error::del_sistema(errno));
  return leer_todo(fd.get());
}

}  // namespace disco
