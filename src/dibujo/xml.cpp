/*
 * Copies the text one UTF-8 sequence at a time: secuencia measures and decodes the next one, and
 * escapar_xml appends an entity, the original bytes or a replacement. Malformed input cannot stall
 * the loop, since each pass removes at least one byte.
 */
#include "dibujo/xml.h"

#include <cstdint>

namespace dibujo {

namespace {

constexpr std::string_view kReemplazo = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `t` (0 when there is none), and its
// code point.
std::size_t secuencia(std::string_view t, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(t[i]); };
  const std::uint8_t c = b(0);
  std::size_t n;
  if (c < 0x80) { cp = c; return 1; }
  // C0 and C1 could only begin overlong forms, so they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (t.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF: E0 80 AF decodes to 0x2F, below
  // 0x800, so the result is 0.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

std::string escapar_xml(std::string_view texto) {
  std::string r;
  r.reserve(texto.size());
  while (!texto.empty()) {
    char32_t cp = 0;
    const std::size_t n = secuencia(texto, cp);
    if (n == 0) {
      r += kReemplazo;
      // Dropping a single byte keeps a valid character that follows a stray one.
      texto.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      case '\'': r += "&apos;"; break;
      default:
        if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF)
          r += kReemplazo;
        else
          r.append(texto.substr(0, n));
    }
    texto.remove_prefix(n);
  }
  return r;
}

}  // namespace dibujo
