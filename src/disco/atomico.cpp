/*
 * Makes file changes survive a power cut by syncing contents before names. escribir_atomico
 * ensures the folder exists, fills and syncs a temporary file beside the target, then hands it to
 * renombrar, which swaps the name and syncs the folder. The first step to fail ends the chain and
 * its error is returned.
 */
#include "disco/atomico.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "comun/fd.h"
#include "disco/sincronizar.h"

namespace disco {

namespace fs = std::filesystem;

comun::Resultado<void> escribir_todo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return comun::fallo(comun::Error::del_sistema(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

comun::Resultado<void> sincronizar_carpeta(const fs::path& carpeta) {
  comun::Fd fd(::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return comun::fallo(comun::Error::del_sistema(errno));
  return sincronizar(fd.get());
}

comun::Resultado<void> crear_carpetas(const fs::path& carpeta) {
  fs::path p = carpeta.lexically_normal();
  if (p.has_parent_path() && !p.has_filename()) p = p.parent_path();  // a trailing separator
  std::vector<fs::path> faltan;  // from the deepest up
  // Climbs until it meets an existing folder: with only "a" present, "a/b/c" collects "a/b/c" and
  // then "a/b", and the reversed pass below makes "a/b" first.
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return comun::fallo(comun::Error::del_sistema(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return comun::fallo(comun::Error::del_sistema(errno));
    faltan.push_back(p);
    if (!p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  for (auto it = faltan.rbegin(); it != faltan.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else, who makes it durable
      return comun::fallo(comun::Error::del_sistema(errno));
    }
    // The first component of a relative path has an empty parent, which cannot be opened, so the
    // current folder is synced instead.
    const fs::path padre = it->has_parent_path() ? it->parent_path() : fs::path(".");
    if (auto r = sincronizar_carpeta(padre); !r) return r;
  }
  return {};
}

comun::Resultado<void> escribir_atomico(const fs::path& carpeta, std::string_view nombre, std::string_view bytes) {
  if (auto r = crear_carpetas(carpeta); !r) return r;

  // Placed in the target's own folder because rename cannot cross file systems; O_TRUNC below
  // clears whatever an earlier failed attempt left under this name.
  const fs::path temporal = carpeta / (std::string(nombre) + ".tmp");
  {
    comun::Fd fd(::open(temporal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return comun::fallo(comun::Error::del_sistema(errno));
    if (auto r = escribir_todo(fd.get(), bytes); !r) return r;
    // Has to come before the rename: otherwise a power cut could leave the final name pointing at
    // missing or partial data.
    if (auto r = sincronizar(fd.get()); !r) return r;
  }
  return renombrar(temporal, carpeta / nombre);
}

comun::Resultado<void> renombrar(const fs::path& origen, const fs::path& destino) {
  if (::rename(origen.c_str(), destino.c_str()) != 0) return comun::fallo(comun::Error::del_sistema(errno));
  fs::path padre = destino.parent_path();
  if (destino.has_relative_path() && padre.empty()) padre = ".";  // a bare name lives in the cwd
  if (padre.empty()) return {};                                    // the root has no parent
  return sincronizar_carpeta(padre);
}

}  // namespace disco
