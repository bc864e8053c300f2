// Any bytes as the first line of a connection, the only bytes a peer without the secret controls:
// reading the offered secret never crashes, and only the secret itself is admitted.
#include <cstdlib>
#include <string_view>

#include "control/saludo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  static constexpr std::string_view kSecreto = "secreto-del-fuzz-0123456789";
  const std::string_view linea(reinterpret_cast<const char*>(datos), largo);
  const std::string ofrecido = control::secreto_ofrecido(linea);
  if (control::secreto_coincide(ofrecido, kSecreto) != (ofrecido == kSecreto)) std::abort();
  if (control::secreto_coincide(ofrecido, "")) std::abort();  // an empty secret admits nobody
  return 0;
}
