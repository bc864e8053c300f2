/*
 * Reads the pid and port from a folder's channel file, and separately checks that the pid still
 * belongs to a recorder of this user. leer_canal does no such check and neither does leer_puerto,
 * so a caller about to send the secret must pass the result to comprobar_grabador first. Every
 * refusal comes back as an error with a message for the user.
 */
#include "control/publicado.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "comun/fd.h"
#include "comun/json.h"
#include "control/canal.h"
#include "control/proceso.h"
#include "disco/leer.h"

namespace control::cliente {

comun::Resultado<Publicado> leer_canal(const std::filesystem::path& carpeta) {
  const auto ruta = carpeta / kArchivoCanal;
  // Only a regular file, never through a link, and without waiting: a pipe planted under that
  // name must not hang the client.
  const comun::Fd fd(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // Kept at once, because the formatting and path calls below may change errno.
    const int e = errno;
    return comun::fallo(comun::Error{e, e == ENOENT ? fmt::format("no hay {} en {} (¿está grabando?)",
                                                                  kArchivoCanal, carpeta.string())
                                                    : comun::Error::del_sistema(e, ruta.string()).mensaje});
  }
  struct stat st {};
  // Checks the descriptor already open, not the name again, so the file examined is the very one
  // read below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return comun::fallo(comun::Error::texto(fmt::format("{} no es un archivo normal", ruta.string())));
  auto leido = disco::leer_hasta(fd.get(), 4096);
  if (!leido) return comun::fallo(leido.error());
  const std::string texto = std::move(*leido);
  // Text that does not parse gives a discarded value, which is not an object; `entero` then finds
  // nothing and the missing port is reported.
  const comun::Json v = comun::Json::parse(texto, nullptr, /*allow_exceptions=*/false);
  // Accepts only an unsigned JSON integer from 1 to `maximo`. A port of 70000, 0, -1 or "8080" in
  // quotes gives nothing, so the narrowing casts at the end cannot lose digits.
  const auto entero = [&](const char* clave, std::uint64_t maximo) -> std::optional<std::uint64_t> {
    const auto it = v.is_object() ? v.find(clave) : v.end();
    if (!v.is_object() || it == v.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto n = it->get<std::uint64_t>();
    if (n == 0 || n > maximo) return std::nullopt;
    return n;
  };
  const auto puerto = entero("puerto", 65535);
  if (!puerto)
    return comun::fallo(comun::Error::texto(fmt::format("{} no dice en qué puerto escucha el grabador", ruta.string())));
  const auto pid = entero("pid", std::numeric_limits<std::uint32_t>::max());
  if (!pid) return comun::fallo(comun::Error::texto(fmt::format("{} no dice qué proceso graba", ruta.string())));
  return Publicado{static_cast<std::uint32_t>(*pid), static_cast<std::uint16_t>(*puerto)};
}

comun::Resultado<std::uint16_t> leer_puerto(const std::filesystem::path& carpeta) {
  auto c = leer_canal(carpeta);
  if (!c) return comun::fallo(c.error());
  return c->puerto;
}

comun::Resultado<void> comprobar_grabador(const Publicado& publicado) {
  const auto p = proceso(publicado.pid);
  // A process that is gone is told apart from one the system will not describe: the first means
  // the recording ended, the second leaves it unknown.
  if (!p && p.error().codigo == ESRCH)
    return comun::fallo(comun::Error::texto(
        fmt::format("el grabador de canal.json (pid {}) ya no está: la grabación terminó", publicado.pid)));
  if (!p)
    return comun::fallo(comun::Error::texto(
        fmt::format("no se puede saber qué es el proceso {} de canal.json: {}", publicado.pid, p.error().mensaje)));
  if (p->usuario != ::geteuid())
    return comun::fallo(comun::Error::texto(
        fmt::format("el proceso {} de canal.json es de otro usuario: no se le manda el secreto", publicado.pid)));
  // Only the last component of the path is compared, so the recorder may be installed in any
  // directory.
  if (p->programa.filename() != "kesp-captura")
    return comun::fallo(comun::Error::texto(fmt::format(
        "el proceso {} de canal.json no es el grabador sino {}: la grabación terminó", publicado.pid,
        p->programa.string())));
  return {};
}

}  // namespace control::cliente
