// The pieces of one part's WebM stream as the writer produces them: the stream header, the
// SimpleBlock of one Opus packet, and the Cluster that carries up to 50 of them.
#pragma once

#include <cstdint>
#include <span>

#include "webm/elemento.h"

namespace webm {

namespace id {
inline constexpr std::uint32_t kEbml = 0x1A45DFA3;
inline constexpr std::uint32_t kSegmento = 0x18538067;
inline constexpr std::uint32_t kInfo = 0x1549A966;
inline constexpr std::uint32_t kPistas = 0x1654AE6B;
inline constexpr std::uint32_t kCluster = 0x1F43B675;
inline constexpr std::uint32_t kTimecode = 0xE7;
inline constexpr std::uint32_t kBloqueSimple = 0xA3;
}  // namespace id

inline constexpr std::uint32_t kTramasPorCluster = 50;
inline constexpr std::uint32_t kMsPorTrama = 20;

// EBML header, open-sized Segment start, Info and Tracks with one Opus track. A TrackUID of 0
// is written as 1 (0 is not a valid UID).
Bytes cabecera_de_flujo(std::uint64_t track_uid, std::uint16_t preskip);

// Appends the SimpleBlock of one packet at `posicion` (0 to 49) within its cluster.
// Allocation-free while `salida` has room: it runs for every frame.
void anadir_bloque(Bytes& salida, std::uint32_t posicion, std::span<const std::uint8_t> paquete);

// The Cluster element: Timecode `ms`, then the SimpleBlock elements given one after the other.
Bytes cluster(std::uint64_t ms, std::span<const std::uint8_t> bloques);

}  // namespace webm
