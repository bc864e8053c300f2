/*
 * Flushes pending standard output before writing the message, then exits without unwinding, so
 * destructors of the callers' locals do not run.
 */
#include "main/uso.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace principal {

void uso(std::string_view mensaje) {
  std::fflush(stdout);
  const std::string linea = fmt::format("kesp-captura: {}\n", mensaje);
  std::fwrite(linea.data(), 1, linea.size(), stderr);
  std::exit(kEstadoUso);
}

}  // namespace principal
