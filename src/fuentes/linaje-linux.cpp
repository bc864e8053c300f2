#include <fcntl.h>

#include <charconv>
#include <string>

#include "comun/fd.h"
#include "disco/leer.h"
#include "fuentes/linaje.h"

namespace fuentes {

std::optional<std::int32_t> padre(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string ruta = "/proc/" + std::to_string(pid) + "/stat";
  const comun::Fd fd(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto texto = disco::leer_hasta(fd.get(), 4096);
  if (!texto) return std::nullopt;
  // "pid (comm) state ppid …": the name may hold spaces and parentheses, so read after the last ')'.
  const auto cierre = texto->rfind(')');
  if (cierre == std::string::npos || cierre + 4 >= texto->size()) return std::nullopt;
  const char* p = texto->data() + cierre + 4;  // past ") S "
  const char* fin = texto->data() + texto->size();
  std::int32_t ppid = 0;
  if (std::from_chars(p, fin, ppid).ec != std::errc{}) return std::nullopt;
  return ppid;
}

}  // namespace fuentes
