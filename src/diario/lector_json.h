// A strict JSON reader that keeps where every value and key began, so the journal's errors (a
// repeated key, a wrong type, a number out of range) can name a line and column, as syntax errors do.
// Hostile input gives an error, never a crash: nesting is bounded and every read is checked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "comun/error.h"

namespace diario {

struct Posicion {
  std::uint32_t linea = 1;
  std::uint32_t columna = 1;  // in bytes, from 1
};

struct Miembro;

struct ValorJson {
  enum class Tipo : std::uint8_t { Nulo, Booleano, Numero, Texto, Lista, Objeto };
  Tipo tipo = Tipo::Nulo;
  Posicion pos;
  bool booleano = false;
  std::string texto;  // a string's decoded UTF-8, or a number's literal
  std::vector<ValorJson> elementos;                  // Lista
  std::vector<Miembro> miembros;      // Objeto, in file order, repeats kept
};

struct Miembro {
  std::string clave;
  Posicion pos_clave;
  ValorJson valor;
};

inline constexpr int kAnidamientoMaximo = 256;

// One JSON value followed by nothing but white space. Strings must be valid UTF-8. Repeated keys
// are kept: whether they matter is the caller's rule. Errors: code 0, "línea L, columna C: ...".
comun::Resultado<ValorJson> leer_json(std::string_view bytes);

// "línea L, columna C: {que}"
comun::Error error_en(Posicion p, std::string_view que);

}  // namespace diario
