/*
 * Decodes one EBML element header, an ID and then a size, each a number whose leading zero bits
 * tell its length in bytes.
 */
#include "webm/lector.h"

#include <bit>

namespace webm {

std::optional<Cabecera> Lector::cabecera() {
  const std::size_t largo = contenido.size();
  if (pos >= largo) return std::nullopt;
  const std::uint8_t b = contenido[pos];
  if (b == 0) return std::nullopt;
  const std::size_t n_id = 1 + static_cast<std::size_t>(std::countl_zero(b));
  if (n_id > largo - pos) return std::nullopt;
  Cabecera c;
  for (std::size_t i = 0; i < n_id; ++i) c.id = (c.id << 8) | contenido[pos + i];
  pos += n_id;

  if (pos >= largo) return std::nullopt;
  const std::uint8_t s = contenido[pos];
  if (s == 0) return std::nullopt;
  const std::size_t n = 1 + static_cast<std::size_t>(std::countl_zero(s));
  if (n > largo - pos) return std::nullopt;
  // The length marker is dropped here: 0x40 0x02 gives n = 2 and v = 2.
  std::uint64_t v = s & static_cast<std::uint8_t>(0xFF >> n);
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | contenido[pos + i];
  pos += n;
  // A size with all value bits set means unknown: 0xFF gives v = 127, equal to this.
  const std::uint64_t todos_unos = (std::uint64_t{1} << (7 * n)) - 1;
  if (v != todos_unos) c.tamano = v;
  return c;
}

}  // namespace webm
