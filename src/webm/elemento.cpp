/*
 * Encodes EBML elements into byte vectors; elemento puts the header from anadir_cabecera before a
 * payload, which entero can supply for integers.
 */
#include "webm/elemento.h"

#include <cstdio>
#include <cstdlib>

namespace webm {

void anadir_cabecera(Bytes& salida, std::uint32_t id, std::uint64_t tamano) {
  int n_id = 4;
  while (n_id > 1 && (id >> (8 * (n_id - 1))) == 0) --n_id;
  for (int i = n_id - 1; i >= 0; --i) salida.push_back(static_cast<std::uint8_t>(id >> (8 * i)));

  if (tamano > kCargaMaxima) {
    std::fputs("elemento EBML demasiado grande\n", stderr);
    std::abort();
  }
  // n bytes carry 7n value bits, with all ones reserved for unknown size: 126 fits in one byte
  // (0xFE), 127 takes two (0x40 0x7F).
  int n = 1;
  while (tamano >= (std::uint64_t{1} << (7 * n)) - 1) ++n;
  const std::uint64_t v = tamano | (std::uint64_t{1} << (7 * n));
  for (int i = n - 1; i >= 0; --i) salida.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes elemento(std::uint32_t id, std::span<const std::uint8_t> carga) {
  Bytes b;
  // At most 4 ID and 8 size bytes, so nothing reallocates.
  b.reserve(12 + carga.size());
  anadir_cabecera(b, id, carga.size());
  b.insert(b.end(), carga.begin(), carga.end());
  return b;
}

Bytes entero(std::uint64_t valor) {
  int n = 8;
  while (n > 1 && (valor >> (8 * (n - 1))) == 0) --n;
  Bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(valor >> (8 * i)));
  return b;
}

}  // namespace webm
