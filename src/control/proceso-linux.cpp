/*
 * Answers both questions from /proc: the owner of the process directory and its "exe" link say who
 * runs what, and the entries under "fd" say which files it holds. A path missing there means the
 * process is gone, so ENOENT becomes ESRCH, the code comprobar_grabador looks for.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "control/proceso.h"

namespace control {

comun::Resultado<Proceso> proceso(std::uint32_t pid) {
  if (pid == 0) return comun::fallo(comun::Error::del_sistema(ESRCH));
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat s {};
  if (::stat(dir.c_str(), &s) != 0) return comun::fallo(comun::Error::del_sistema(errno == ENOENT ? ESRCH : errno));
  char ruta[4096];
  // readlink writes no terminating zero, so the string is built from the length it returns.
  const ssize_t n = ::readlink((dir + "/exe").c_str(), ruta, sizeof ruta - 1);
  if (n < 0) return comun::fallo(comun::Error::del_sistema(errno == ENOENT ? ESRCH : errno));
  std::string programa(ruta, static_cast<std::size_t>(n));
  // A program file replaced while it runs (a rebuild) reads "… (deleted)".
  if (constexpr std::string_view kBorrado = " (deleted)"; programa.ends_with(kBorrado))
    programa.resize(programa.size() - kBorrado.size());
  return Proceso{programa, s.st_uid};
}

comun::Resultado<bool> tiene_abierto(std::uint32_t pid, const std::filesystem::path& ruta) {
  struct stat archivo {};
  // lstat does not follow a link, so a symbolic link at `ruta` answers false, even before the pid
  // is looked at.
  if (::lstat(ruta.c_str(), &archivo) != 0) return comun::fallo(comun::Error::del_sistema(errno));
  if (!S_ISREG(archivo.st_mode)) return false;
  if (pid == 0) return comun::fallo(comun::Error::del_sistema(ESRCH));
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return comun::fallo(comun::Error::del_sistema(errno == ENOENT ? ESRCH : errno));
  while (const dirent* e = ::readdir(d.get())) {
    // Passes over "." and "..", which are not descriptors.
    if (e->d_name[0] == '.') continue;
    // An entry whose stat fails, such as one closed since it was listed, counts as no match and
    // the search goes on.
    struct stat s {};
    // The entry is a link to the open file: stat follows it to that very file.
    if (::stat((dir + "/" + e->d_name).c_str(), &s) == 0 && s.st_dev == archivo.st_dev && s.st_ino == archivo.st_ino)
      return true;
  }
  return false;
}

}  // namespace control
