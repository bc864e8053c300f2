// How many terminal columns a UTF-8 text takes: East Asian wide and fullwidth characters (CJK,
// Hangul, most emoji) take two, combining marks and zero-width characters none, every other
// character one. A line cut to a width by these rules never wraps in a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace comun {

// Columns of one code point: 0, 1 or 2.
int ancho_de(char32_t c);

// Columns of `texto`; a byte that starts no well-formed character counts as one column.
std::size_t columnas(std::string_view texto);

// The longest start of `texto` that takes at most `ancho` columns, cut between characters.
std::string recortar_columnas(std::string texto, std::size_t ancho);

}  // namespace comun
