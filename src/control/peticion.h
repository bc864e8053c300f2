// What one request line of an admitted connection asks for. The bytes come from a client, so the
// reading never trusts them: any line of up to 64 KiB is handled without crashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/mensaje.h"

namespace control {

// Requests nest two levels at most ({"orden":…,"id":[…]}); the engine copies and serialises the
// "id" recursively, so a line nested thousands deep would overflow its stack. Deeper is ignored.
inline constexpr std::size_t kProfundidadMaxima = 32;

struct Peticion {
  enum class Tipo { Ignorada, Adios, Orden } tipo = Tipo::Ignorada;
  Orden orden;  // for Tipo::Orden
};

// A line that does not parse (an empty one included) or that nests arrays and objects deeper
// than kProfundidadMaxima is ignored; an object whose "orden" is exactly "adios" is the
// farewell; every other value is an `Orden` of connection `conexion`.
Peticion interpretar(std::uint64_t conexion, std::string_view linea);

// How deeply the arrays and objects of `texto` nest, read as JSON (strings skipped), counting
// no further than `tope` + 1: cheap on any line, and never recursive.
std::size_t profundidad(std::string_view texto, std::size_t tope = kProfundidadMaxima);

}  // namespace control
