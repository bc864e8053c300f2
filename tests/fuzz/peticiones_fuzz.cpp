// Any bytes from a client, through the line framing and the request parser as a connection reads
// them. The framing hands out every byte once, in order, in lines of at most the maximum, each
// valid UTF-8; the parser never crashes, and what it passes on can be copied and written out
// (as the engine does with a request's "id") without a deep recursion.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "comun/fd.h"
#include "comun/json.h"
#include "comun/utf8.h"
#include "control/lineas.h"
#include "control/peticion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  if (largo == 0) return 0;
  // The first byte picks the longest line, small enough to make the cutting and the holding back
  // of a character split by the cut happen in short inputs.
  const std::size_t maximo = 4 + datos[0] % 252;
  const std::string_view entrada(reinterpret_cast<const char*>(datos) + 1, largo - 1);

  int par[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par) != 0) std::abort();
  const comun::Fd lectura(par[0]), escritura(par[1]);
  if (::send(escritura.get(), entrada.data(), entrada.size(), 0) != static_cast<ssize_t>(entrada.size())) std::abort();
  ::shutdown(escritura.get(), SHUT_WR);

  control::LectorDeLineas lector(lectura.get());
  std::string linea, leido;
  control::Lectura r;
  while ((r = lector.leer(linea, maximo)) == control::Lectura::Linea) {
    if (linea.empty() || linea.size() > maximo || !comun::utf8_valido(linea)) std::abort();
    leido += linea;
    const std::string_view recortada = control::recortar_blancos(linea);
    if (!comun::utf8_valido(recortada) || linea.find(recortada) == std::string::npos) std::abort();
    const control::Peticion p = control::interpretar(1, linea);
    if (p.tipo != control::Peticion::Tipo::Orden) continue;
    const comun::Json id = p.orden.id;  // the engine's reply copies it and writes it out
    if (control::profundidad(comun::compacto(id) + comun::compacto(p.orden.peticion)) > control::kProfundidadMaxima)
      std::abort();
  }
  if (!entrada.starts_with(leido)) std::abort();
  if (r == control::Lectura::Fin && leido != entrada) std::abort();
  return 0;
}
