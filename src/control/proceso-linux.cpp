#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "control/proceso.h"

namespace control {

comun::Resultado<Proceso> proceso(std::uint32_t pid) {
  if (pid == 0) return comun::fallo(comun::Error::del_sistema(ESRCH));
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat s {};
  if (::stat(dir.c_str(), &s) != 0) return comun::fallo(comun::Error::del_sistema(errno == ENOENT ? ESRCH : errno));
  char ruta[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), ruta, sizeof ruta - 1);
  if (n < 0) return comun::fallo(comun::Error::del_sistema(errno == ENOENT ? ESRCH : errno));
  std::string programa(ruta, static_cast<std::size_t>(n));
  // A program file replaced while it runs (a rebuild) reads "… (deleted)".
  if (constexpr std::string_view kBorrado = " (deleted)"; programa.ends_with(kBorrado))
    programa.resize(programa.size() - kBorrado.size());
  return Proceso{programa, s.st_uid};
}

}  // namespace control
