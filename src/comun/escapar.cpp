#include "comun/escapar.h"

#include <fmt/format.h>

namespace comun {

namespace {

// The code point of the control character (line separator, bidirectional control) at the start
// of `s`, and how many bytes it takes; 0 bytes when `s` does not start with one.
std::pair<unsigned, std::size_t> control_al_principio(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x20 || b(0) == 0x7F || b(0) == '\\') return {b(0), 1};
  if (s.size() >= 2 && b(0) == 0xC2 && b(1) >= 0x80 && b(1) <= 0x9F) return {b(1), 2};  // C1
  if (s.size() >= 2 && b(0) == 0xD8 && b(1) == 0x9C) return {0x061C, 2};                  // Arabic letter mark
  if (s.size() >= 3 && b(0) == 0xE2) {
    const unsigned c = 0x2000u | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    const bool seguido = (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80;
    if (seguido && (c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)))
      return {c, 3};
  }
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

std::string controles_en_json(std::string_view json) {
  std::string r;
  r.reserve(json.size());
  while (!json.empty()) {
    const auto [c, largo] = control_al_principio(json);
    if (largo == 0 || c < 0x20 || c == '\\') {
      // JSON's own escapes stay as they are (the writer already escaped C0 controls).
      const std::size_t n = largo == 0 ? 1 : largo;
      r.append(json.substr(0, n));
      json.remove_prefix(n);
      continue;
    }
    r += fmt::format("\\u{:04x}", c);
    json.remove_prefix(largo);
  }
  return r;
}

}  // namespace comun
