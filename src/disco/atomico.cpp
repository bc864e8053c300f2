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
  // Walk down from the deepest existing ancestor: each folder made is a new name in its parent.
  std::vector<fs::path> faltan;
  std::error_code ec;
  for (fs::path p = carpeta; !p.empty(); p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p, ec))) break;
    faltan.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = faltan.rbegin(); it != faltan.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return comun::fallo(comun::Error::del_sistema(errno));
    fs::path padre = it->parent_path();
    if (padre.empty()) padre = ".";
    if (auto r = sincronizar_carpeta(padre); !r) return r;
  }
  // What exists must be a folder (or a link to one, as create_directories accepts).
  if (!fs::is_directory(carpeta, ec)) return comun::fallo(comun::Error::del_sistema(ec ? ec.value() : ENOTDIR));
  return {};
}

comun::Resultado<void> escribir_atomico(const fs::path& carpeta, std::string_view nombre, std::string_view bytes) {
  if (auto r = crear_carpetas(carpeta); !r) return r;

  const fs::path temporal = carpeta / (std::string(nombre) + ".tmp");
  {
    // Never through a symbolic link planted at the temporary name: that would write our bytes
    // wherever it points. The link itself is removed and the name created afresh.
    constexpr int kModo = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    comun::Fd fd(::open(temporal.c_str(), kModo, 0666));
    if (!fd && errno == ELOOP && ::unlink(temporal.c_str()) == 0) fd = comun::Fd(::open(temporal.c_str(), kModo | O_EXCL, 0666));
    if (!fd) return comun::fallo(comun::Error::del_sistema(errno));
    if (auto r = escribir_todo(fd.get(), bytes); !r) return r;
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
