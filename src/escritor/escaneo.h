// How much of a chunk file left by an interrupted run can be trusted: the stream header (when
// the file starts with one) and then whole clusters only. Reads hostile bytes safely.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>

namespace escritor {

struct Escaneo {
  std::uint64_t largo_valido = 0;  // end of the header and of the last whole cluster
  std::uint64_t tramas = 0;        // SimpleBlocks in those clusters
};

// The end of a stream header at the start of `contenido` (EBML header, Segment start, Info and
// Tracks), or nothing when there is no whole, usable one.
std::optional<std::size_t> fin_de_cabecera(std::span<const std::uint8_t> contenido);

// Nothing when the file starts like a stream header (1A 45 DF A3) but has no usable one.
std::optional<Escaneo> escanear(std::span<const std::uint8_t> contenido);

// The same, handing the Opus packet of every SimpleBlock of the whole clusters to `al_paquete`,
// in stream order (a block shorter than its 4-byte framing gives an empty packet).
using AlPaquete = std::function<void(std::span<const std::uint8_t>)>;
std::optional<Escaneo> escanear(std::span<const std::uint8_t> contenido, const AlPaquete& al_paquete);

}  // namespace escritor
