/*
 * Adds up the processor time getrusage reports and pairs it with the platform's memory reading.
 */
#include "motor/recursos.h"

#include <sys/resource.h>

namespace motor {

std::optional<Recursos> leer_recursos() {
  rusage uso{};
  if (getrusage(RUSAGE_SELF, &uso) != 0) return std::nullopt;
  const auto memoria = memoria_privada();
  if (!memoria) return std::nullopt;
  const auto s = static_cast<std::uint64_t>(uso.ru_utime.tv_sec + uso.ru_stime.tv_sec);
  const auto us_usuario = static_cast<std::uint64_t>(uso.ru_utime.tv_usec);
  const auto us_sistema = static_cast<std::uint64_t>(uso.ru_stime.tv_usec);
  // Each microsecond part is cut to whole milliseconds separately: 1900 us user and 1900 us system
  // add 2 ms, not 3.
  return Recursos{s * 1000 + us_usuario / 1000 + us_sistema / 1000, *memoria};
}

}  // namespace motor
