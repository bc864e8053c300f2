// Any bytes as a chunk file left by a crash: resumption's scan never reads out of bounds, its
// valid length lies within the file, and scanning just that valid prefix gives the same result;
// the packets handed out (for decoding) are one per frame and lie inside the valid prefix.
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
  std::uint64_t paquetes = 0;
  const auto con_paquetes = escritor::escanear(bytes, [&](std::span<const std::uint8_t> p) {
    ++paquetes;
    if (!p.empty() && (p.data() < datos || p.data() + p.size() > datos + e->largo_valido)) std::abort();
  });
  if (!con_paquetes || con_paquetes->largo_valido != e->largo_valido || paquetes != e->tramas) std::abort();
  return 0;
}
