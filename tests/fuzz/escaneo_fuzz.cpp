// Any bytes as a chunk file left by a crash: resumption's scan never reads out of bounds, its
// valid length lies within the file, and scanning just that valid prefix gives the same result.
#include <cstdlib>
#include <span>

#include "escritor/escaneo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  const std::span<const std::uint8_t> bytes(datos, largo);
  const auto e = escritor::escanear(bytes);
  if (!e) return 0;
  if (e->largo_valido > largo || e->tramas > largo) std::abort();
  const auto otra = escritor::escanear(bytes.first(e->largo_valido));
  if (!otra || otra->largo_valido != e->largo_valido || otra->tramas != e->tramas) std::abort();
  return 0;
}
