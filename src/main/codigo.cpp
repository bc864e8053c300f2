// "codigo": the test-code readings of a file of little-endian 32-bit float samples, for the
// microphone's code and for the computer audio's.
#include <bit>
#include <cstring>
#include <vector>

#include "codigo/lector.h"
#include "main/ordenes.h"

namespace principal {

int orden_codigo(const std::string& contenido) {
  std::vector<float> muestras(contenido.size() / sizeof(float));  // a trailing remainder is ignored
  if (!muestras.empty()) std::memcpy(muestras.data(), contenido.data(), muestras.size() * sizeof(float));
  if constexpr (std::endian::native == std::endian::big) {
    for (float& x : muestras) x = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(x)));
  }
  imprimir({{"micro", codigo::leer(muestras, false)}, {"sistema", codigo::leer(muestras, true)}});
  return 0;
}

}  // namespace principal
