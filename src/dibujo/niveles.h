// The level of a recording's audio along the picture's time axis: each part's chunks decoded in
// order (our own Opus decoder) and every frame's peak folded at once into the pixel column where
// it falls. Memory is one row of columns per part and one cluster per thread, whatever the
// audio's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dibujo/grabacion.h"
#include "dibujo/plano.h"

namespace dibujo {

inline constexpr float kSinAudio = -1000.0f;  // a column where no frame falls

struct Niveles {
  std::vector<std::vector<float>> por_parte;  // as `Grabacion::partes`: peak dBFS per column
  std::uint64_t fallidos = 0;                 // packets that did not decode
  std::string error;                          // the decoder could not be made
};

// `columnas` columns per part along the axis of `plano`. A chunk's file is read again here, no
// further than the frames its first reading found (a live recording grows meanwhile).
Niveles medir(const Grabacion& g, const Plano& plano, std::size_t columnas);

}  // namespace dibujo
