// "codigo": the test-code readings of a file of little-endian 32-bit float samples, for the
// microphone's code and for the computer audio's. The bytes are read in place: an hour of audio
// is about 700 MB, and a copy would cost as much as the reading.
#include <span>

#include "codigo/lector.h"
#include "main/ordenes.h"

namespace principal {

int orden_codigo(const std::string& contenido) {
  const auto bytes = std::as_bytes(std::span(contenido));
  imprimir({{"micro", codigo::leer(bytes, false)}, {"sistema", codigo::leer(bytes, true)}});
  return 0;
}

}  // namespace principal
