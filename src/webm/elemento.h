// EBML element encoding: the only way bytes of the WebM container are produced.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace webm {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kCargaMaxima = (std::uint64_t{1} << 56) - 2;  // 8-byte size, all-ones excluded

// Appends the ID (1 to 4 bytes, leading zero bytes dropped) and the size as a minimal-width EBML
// variable-length integer. A size above kCargaMaxima is a programming error and fatal.
void anadir_cabecera(Bytes& salida, std::uint32_t id, std::uint64_t tamano);

// A whole element: ID, size and payload.
Bytes elemento(std::uint32_t id, std::span<const std::uint8_t> carga);

// An unsigned integer payload: big-endian, leading zero bytes dropped, at least one byte.
Bytes entero(std::uint64_t valor);

}  // namespace webm
