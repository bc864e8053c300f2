// Reading EBML element headers out of bytes that may be truncated or hostile: malformed input
// gives nothing, never a crash, and the caller treats the rest as missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace webm {

struct Cabecera {
  std::uint32_t id = 0;                 // marker bits kept: 0x1F43B675 for a Cluster
  std::optional<std::uint64_t> tamano;  // absent when the size is left open
};

struct Lector {
  std::span<const std::uint8_t> contenido;  // borrowed
  std::size_t pos = 0;

  // The element header at `pos`, moving `pos` past it (not past the payload). After nothing,
  // `pos` may have moved past an ID; stop reading there.
  std::optional<Cabecera> cabecera();
};

}  // namespace webm
