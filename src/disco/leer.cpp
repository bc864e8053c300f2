#include "disco/leer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>

#include "comun/fd.h"

namespace disco {

namespace {

// Reads until the end or until `limite` bytes in all, into `contenido` (grown by doubling, at
// least 64 KiB at a time, never past `limite`).
comun::Resultado<std::string> leer_en(int fd, std::string contenido, std::uint64_t limite) {
  std::size_t leidos = 0;
  while (leidos < limite) {
    if (leidos == contenido.size())
      contenido.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max<std::size_t>(contenido.size() * 2, 1 << 16), limite)));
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

}  // namespace

comun::Resultado<std::string> leer_todo(int fd) {
  // Sized from the file's length and read straight into place: a recording decoded to floats
  // is hundreds of megabytes, and block-by-block copies would cost more than reading it.
  std::size_t esperado = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) esperado = static_cast<std::size_t>(st.st_size);
  // One spare byte to see the end in the same pass.
  return leer_en(fd, std::string(esperado + 1, '\0'), UINT64_MAX);
}

comun::Resultado<std::string> leer_hasta(int fd, std::uint64_t limite) { return leer_en(fd, {}, limite); }

comun::Resultado<std::string> leer_archivo(const std::filesystem::path& ruta) {
  comun::Fd fd(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return comun::fallo(comun::Error::del_sistema(errno));
  return leer_todo(fd.get());
}

}  // namespace disco
