// One chunk file read for its picture, in a small fixed memory: never through a symbolic link,
// never waiting on a pipe, one cluster at a time, and no more of it than the writer could have
// written. Whatever a folder holds, a chunk costs at most one cluster's bytes and its decoding
// at most the frames a real chunk can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "comun/error.h"
#include "escritor/escaneo.h"
#include "escritor/escritor.h"

namespace dibujo {

// The largest cluster the writer makes: 50 blocks of a 1275-byte packet with their framing, the
// cluster's timecode and header, rounded up.
inline constexpr std::size_t kClusterMaximo = 65536;
inline constexpr std::uint64_t kBloquesPorCluster = 50;
// The most frames the writer puts in one chunk: 500, and while a full disk delays the seal, a
// whole queue of held clusters and the one under construction.
inline constexpr std::uint64_t kTramasMaximasPorTrozo =
    escritor::kTramasPorTrozo + (escritor::kRetenidosMaximos + 1) * kBloquesPorCluster;

struct LecturaDeTrozo {
  bool normal = true;               // a regular file; anything else is left alone
  std::uint64_t bytes = 0;          // the file's length
  std::uint64_t bytes_validos = 0;  // stream header and whole clusters read
  std::uint64_t tramas = 0;         // frames in those clusters
  std::optional<std::string> corte; // why reading stopped short of the file's end, if not a torn tail
};

// Reads the chunk at `ruta`, handing each frame's Opus packet to `al_paquete` (when given) in
// stream order, and stops after `tramas_maximas` frames.
comun::Resultado<LecturaDeTrozo> leer_trozo(const std::filesystem::path& ruta,
                                            std::uint64_t tramas_maximas = kTramasMaximasPorTrozo,
                                            const escritor::AlPaquete& al_paquete = {});

}  // namespace dibujo
