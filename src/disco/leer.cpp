#include "disco/leer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>

#include "comun/fd.h"

namespace disco {

comun::Resultado<std::string> leer_todo(int fd) {
  // Sized from the file's length and read straight into place: a recording decoded to floats
  // is hundreds of megabytes, and block-by-block copies would cost more than reading it.
  std::size_t esperado = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) esperado = static_cast<std::size_t>(st.st_size);
  std::string contenido(esperado + 1, '\0');  // one spare byte to see the end in the same pass
  std::size_t leidos = 0;
  for (;;) {
    if (leidos == contenido.size()) contenido.resize(std::max<std::size_t>(contenido.size() * 2, 1 << 16));
    const ssize_t n = ::read(fd, contenido.data() + leidos, contenido.size() - leidos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return comun::fallo(comun::Error::del_sistema(errno));
    }
    if (n == 0) break;
    leidos += static_cast<std::size_t>(n);
  }
  contenido.resize(leidos);
  return contenido;
}

comun::Resultado<std::string> leer_hasta(int fd, std::uint64_t limite) {
  std::string contenido;
  std::size_t leidos = 0;
  while (leidos < limite) {
    if (leidos == contenido.size())
      contenido.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(contenido.size() * 2, 1 << 16), limite)));
    const ssize_t n = ::read(fd, contenido.data() + leidos, contenido.size() - leidos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return comun::fallo(comun::Error::del_sistema(errno));
    }
    if (n == 0) break;
    leidos += static_cast<std::size_t>(n);
  }
  contenido.resize(leidos);
  return contenido;
}

comun::Resultado<std::string> leer_archivo(const std::filesystem::path& ruta) {
  comun::Fd fd(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return comun::fallo(comun::Error::del_sistema(errno));
  return leer_todo(fd.get());
}

}  // namespace disco
