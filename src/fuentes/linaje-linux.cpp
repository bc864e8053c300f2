#include <fcntl.h>

#include <charconv>
#include <string>

#include "comun/fd.h"
#include "disco/leer.h"
#include "fuentes/linaje.h"

namespace fuentes {

namespace {

// Field `n` (1 = the pid) of /proc/{pid}/stat, as a number.
template <class T>
std::optional<T> campo_de_stat(std::int32_t pid, int n) {
  if (pid <= 0) return std::nullopt;
  const std::string ruta = "/proc/" + std::to_string(pid) + "/stat";
  const comun::Fd fd(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto texto = disco::leer_hasta(fd.get(), 4096);
  if (!texto) return std::nullopt;
  // "pid (comm) state ppid …": the name may hold spaces and parentheses, so count after the last ')'.
  const auto cierre = texto->rfind(')');
  if (cierre == std::string::npos) return std::nullopt;
  const char* p = texto->data() + cierre + 1;
  const char* fin = texto->data() + texto->size();
  for (int campo = 3; campo < n; ++campo) {  // fields 1 and 2 are behind
    while (p < fin && *p == ' ') ++p;
    while (p < fin && *p != ' ') ++p;
  }
  while (p < fin && *p == ' ') ++p;
  T v{};
  if (p >= fin || std::from_chars(p, fin, v).ec != std::errc{}) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::int32_t> padre(std::int32_t pid) { return campo_de_stat<std::int32_t>(pid, 4); }

// Clock ticks since boot: field 22.
std::optional<std::uint64_t> inicio(std::int32_t pid) { return campo_de_stat<std::uint64_t>(pid, 22); }

}  // namespace fuentes
