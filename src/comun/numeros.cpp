/*
 * Parses in two passes: a digit check, then from_chars for the value and its range.
 */
#include "comun/numeros.h"

#include <charconv>

namespace comun {

std::optional<std::uint64_t> leer_natural(std::string_view texto) {
  if (!texto.empty() && texto.front() == '+') texto.remove_prefix(1);
  if (texto.empty()) return std::nullopt;
  for (char c : texto)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [fin, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
  // 18446744073709551616 is all digits but one past the maximum, so from_chars reports an error
  // here.
  if (ec != std::errc{} || fin != texto.data() + texto.size()) return std::nullopt;
  return n;
}

}  // namespace comun
