#include "comun/escapar.h"

#include <fmt/format.h>

namespace comun {

namespace {

// The code point of the control character (or line separator) at the start of `s`, and how many
// bytes it takes; 0 bytes when `s` does not start with one.
std::pair<unsigned, std::size_t> control_al_principio(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x20 || b(0) == 0x7F || b(0) == '\\') return {b(0), 1};
  if (s.size() >= 2 && b(0) == 0xC2 && b(1) >= 0x80 && b(1) <= 0x9F) return {b(1), 2};  // C1
  if (s.size() >= 3 && b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9))
    return {0x2000u | (b(2) & 0x3Fu), 3};  // U+2028, U+2029
  return {0, 0};
}

}  // namespace

std::string escapar_controles(std::string_view texto) {
  std::string r;
  r.reserve(texto.size());
  while (!texto.empty()) {
    const auto [c, largo] = control_al_principio(texto);
    if (largo == 0) {
      r += texto.front();
      texto.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      case '\\': r += "\\\\"; break;
      default: r += fmt::format("\\u{:04x}", c);
    }
    texto.remove_prefix(largo);
  }
  return r;
}

}  // namespace comun
