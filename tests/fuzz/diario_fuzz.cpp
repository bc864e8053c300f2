// Any bytes as a journal: an error or a record, never a crash; and a record read once is
// written and read back to the same record.
#include <cstdlib>
#include <string_view>

#include "diario/diario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  const std::string_view bytes(reinterpret_cast<const char*>(datos), largo);
  auto d = diario::Diario::leer(bytes);
  if (!d) {
    if (d.error().codigo != 0 || d.error().mensaje.rfind("línea ", 0) != 0) std::abort();
    return 0;
  }
  const std::string texto = d->texto();
  auto otra = diario::Diario::leer(texto);
  if (!otra || !(*otra == *d) || otra->texto() != texto) std::abort();
  return 0;
}
