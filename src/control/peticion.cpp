/*
 * Takes a line through three steps: trim it, measure its nesting with a flat scan, then parse it
 * without exceptions. The scan has to come before the parse, so that a line nested too deeply
 * never becomes a JSON tree. A line refused on the way returns a default Peticion, whose type is
 * already Ignorada.
 */
#include "control/peticion.h"

#include <algorithm>

#include "comun/json.h"
#include "control/lineas.h"

namespace control {

std::size_t profundidad(std::string_view texto, std::size_t tope) {
  std::size_t actual = 0, maxima = 0;
  bool en_texto = false, escapado = false;
  for (const char c : texto) {
    if (en_texto) {
      if (escapado) escapado = false;
      else if (c == '\\') escapado = true;
      else if (c == '"') en_texto = false;
      continue;
    }
    if (c == '"') {
      en_texto = true;
    } else if (c == '[' || c == '{') {
      // With `tope` 1, the text "[[[" stops at its second bracket and returns 2, just enough to
      // show that the limit is passed.
      maxima = std::max(maxima, ++actual);
      if (maxima > tope) return maxima;
    } else if ((c == ']' || c == '}') && actual > 0) {
      // A closer without an opener is passed over: the count is unsigned and would wrap below
      // zero.
      --actual;
    }
  }
  return maxima;
}

Peticion interpretar(std::uint64_t conexion, std::string_view linea) {
  const std::string_view texto = recortar_blancos(linea);
  if (profundidad(texto) > kProfundidadMaxima) return {};
  comun::Json valor = comun::Json::parse(texto, nullptr, /*allow_exceptions=*/false);
  if (valor.is_discarded()) return {};
  Peticion p;
  if (valor.is_object()) {
    const auto orden = valor.find("orden");
    if (orden != valor.end() && orden->is_string()) {
      if (*orden == "adios") return Peticion{Peticion::Tipo::Adios, {}};
      p.orden.orden = orden->get<std::string>();
    }
    if (const auto id = valor.find("id"); id != valor.end()) p.orden.id = *id;
  }
  p.tipo = Peticion::Tipo::Orden;
  p.orden.conexion = conexion;
  // Moved last, since `orden` and `id` are copied out of this same value above.
  p.orden.peticion = std::move(valor);
  return p;
}

}  // namespace control
