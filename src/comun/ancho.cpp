/*
 * Measures and cuts UTF-8 text by terminal columns. Both text functions walk the string one
 * character at a time: siguiente decodes a code point and its byte length, ancho_de turns the code
 * point into a width through the two range tables, and the loop advances by the byte length.
 * Malformed input advances by one byte, so the walk always ends.
 */
#include "comun/ancho.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace comun {

namespace {

struct Rango {
  char32_t desde, hasta;
};

// Wide and fullwidth ranges (Unicode's East Asian Width W and F, grouped).
constexpr std::array<Rango, 21> kAnchos{{
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x25FD, 0x25FE},
    {0x2614, 0x2615},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
    {0x20000, 0x3FFFD},
}};

// Combining marks and zero-width characters.
constexpr std::array<Rango, 12> kNulos{{
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
}};

bool en(char32_t c, const auto& rangos) {
  return std::any_of(rangos.begin(), rangos.end(), [c](const Rango& r) { return c >= r.desde && c <= r.hasta; });
}

// The code point at the start of `s` and its length in bytes; a byte that starts no well-formed
// character is taken alone (as U+FFFD).
std::pair<char32_t, std::size_t> siguiente(std::string_view s) {
  // Needs a nonempty `s`, since the first byte is read unchecked; both callers loop only while
  // text remains.
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t p = b(0);
  std::size_t n = p < 0x80 ? 1 : (p & 0xE0) == 0xC0 ? 2 : (p & 0xF0) == 0xE0 ? 3 : (p & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || n > s.size()) return {0xFFFD, 1};
  // Shifting 0x7F by the length leaves the lead byte's payload bits: 0x0F for three bytes, so E4
  // B8 AD gives 0x4E2D.
  char32_t c = n == 1 ? p : p & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1};
    c = c << 6 | (b(i) & 0x3F);
  }
  return {c, n};
}

}  // namespace

int ancho_de(char32_t c) {
  if (c == 0 || en(c, kNulos)) return 0;
  return en(c, kAnchos) ? 2 : 1;
}

std::size_t columnas(std::string_view texto) {
  std::size_t n = 0;
  while (!texto.empty()) {
    const auto [c, largo] = siguiente(texto);
    n += static_cast<std::size_t>(ancho_de(c));
    texto.remove_prefix(largo);
  }
  return n;
}

std::string recortar_columnas(std::string texto, std::size_t ancho) {
  std::size_t cols = 0, pos = 0;
  while (pos < texto.size()) {
    const auto [c, largo] = siguiente(std::string_view(texto).substr(pos));
    const auto w = static_cast<std::size_t>(ancho_de(c));
    // A wide character that would straddle the limit is dropped whole: two of them cut to 3
    // columns leave one, taking 2. Zero-width marks after the last fitting character still pass.
    if (cols + w > ancho) {
      texto.resize(pos);
      break;
    }
    cols += w;
    pos += largo;
  }
  return texto;
}

}  // namespace comun
