/*
 * Checks UTF-8 and repairs it, both through secuencia, which measures one sequence and returns 0
 * for a bad one. utf8_valido stops at the first 0, while utf8_con_reemplazos writes U+FFFD there
 * and goes on.
 */
#include "comun/utf8.h"

#include <cstdint>

namespace comun {
namespace {

// Bytes of the well-formed sequence that starts at `p`; 0 when it is not one.
std::size_t secuencia(const std::uint8_t* p, const std::uint8_t* fin) {
  const std::uint8_t b = *p;
  if (b < 0x80) return 1;
  int extra;
  std::uint32_t cp;
  if ((b & 0xE0) == 0xC0) {
    extra = 1;
    cp = b & 0x1Fu;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    cp = b & 0x0Fu;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    cp = b & 0x07u;
  } else {
    return 0;
  }
  // Tested before the loop so that it never reads a continuation byte at or past `fin`.
  if (fin - p <= extra) return 0;
  for (int i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3Fu);
  }
  // Smallest code point for each count of extra bytes; C0 80 decodes to 0, below 0x80, and is
  // refused as overlong.
  static constexpr std::uint32_t minimo[] = {0, 0x80, 0x800, 0x10000};
  if (cp < minimo[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return static_cast<std::size_t>(extra) + 1;
}

}  // namespace

bool utf8_valido(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* fin = p + bytes.size();
  while (p < fin) {
    const std::size_t n = secuencia(p, fin);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string utf8_con_reemplazos(std::string_view bytes) {
  std::string r;
  r.reserve(bytes.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* fin = p + bytes.size();
  while (p < fin) {
    const std::size_t n = secuencia(p, fin);
    if (n == 0) {
      r += "\xEF\xBF\xBD";
      // Skips one byte only, so a good character after a broken lead survives: E2 41 gives U+FFFD
      // and then A.
      ++p;
    } else {
      r.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return r;
}

}  // namespace comun
