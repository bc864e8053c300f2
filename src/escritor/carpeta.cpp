/*
 * Finds the numbered part folders of a recording and loads one chunk file into memory with a size
 * cap. Reading goes through the guarded open, whose descriptor and file status then supply both
 * the bytes and the modification time. System errors go back to the caller, while a name that is
 * not a regular file is an ordinary result.
 */
#include "escritor/carpeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include "comun/fd.h"
#include "disco/leer.h"
#include "disco/modificado.h"
#include "escritor/escritor.h"
#include "escritor/nombres.h"

namespace escritor {

namespace fs = std::filesystem;
using comun::fallo;

comun::Resultado<std::vector<ParteEnDisco>> partes_en_disco(const fs::path& carpeta) {
  std::vector<ParteEnDisco> v;
  auto r = listar_carpeta(carpeta, [&v](const fs::directory_entry& e) {
    auto n = numero_de_parte(e.path().filename().native());
    std::error_code ec;
    // An entry whose status cannot be read is skipped; it does not fail the listing.
    if (n && fs::is_directory(e.symlink_status(ec)) && !ec) v.push_back({*n, e.path()});
  });
  if (!r) return fallo(r.error());
  std::sort(v.begin(), v.end(), [](const ParteEnDisco& a, const ParteEnDisco& b) {
    return std::tie(a.numero, a.ruta) < std::tie(b.numero, b.ruta);
  });
  return v;
}

comun::Resultado<std::optional<ArchivoNormal>> abrir_normal(const fs::path& ruta) {
  ArchivoNormal a;
  // Checked before opening, so a device or pipe already there is never opened.
  if (::lstat(ruta.c_str(), &a.st) != 0) return fallo(comun::Error::del_sistema(errno));
  if (!S_ISREG(a.st.st_mode)) return std::nullopt;
  a.fd = comun::Fd(::open(ruta.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!a.fd) {
    if (errno != ELOOP && errno != ENXIO) return fallo(comun::Error::del_sistema(errno));
    return std::nullopt;  // replaced by something else since the lstat
  }
  // Overwrites the lstat result, so type and times describe the file actually opened.
  if (::fstat(a.fd.get(), &a.st) != 0) return fallo(comun::Error::del_sistema(errno));
  if (!S_ISREG(a.st.st_mode)) return std::nullopt;
  return a;
}

comun::Resultado<TrozoLeido> leer_trozo(const fs::path& ruta) {
  TrozoLeido l;
  auto a = abrir_normal(ruta);
  if (!a) return fallo(a.error());
  if (!*a) {
    l.normal = false;
    return l;
  }
  const comun::Fd& fd = (*a)->fd;
  const struct stat& st = (*a)->st;
  // Leaves room for the milliseconds: seconds * 1000 + 999 cannot overflow.
  constexpr std::int64_t kMaxS = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
  if (const timespec m = disco::modificado(st); m.tv_sec >= 0 && m.tv_sec < kMaxS)
    l.modificado_ms = std::int64_t{m.tv_sec} * 1000 + m.tv_nsec / 1000000;
  // The extra byte tells a file of exactly the maximum, kept whole, from a longer one, trimmed and
  // marked.
  auto b = disco::leer_hasta(fd.get(), kLargoMaximoTrozo + 1);
  if (!b) return fallo(b.error());
  l.bytes = std::move(*b);
  if (l.bytes.size() > kLargoMaximoTrozo) {
    l.bytes.resize(kLargoMaximoTrozo);
    l.cortado = true;
  }
  return l;
}

}  // namespace escritor
