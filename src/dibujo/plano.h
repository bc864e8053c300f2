// Chunks and gaps of a recording placed on the wall clock, for the picture's shared time axis. A
// chunk starts when it was opened and lasts its audio plus the gaps inside it; a gap inside a
// chunk's audio follows the audio before it, a gap at a chunk's start (a sleep, a resumption)
// ends where that chunk begins, and one after all audio follows it.
//
// The times come from a folder that may lie: every sum saturates instead of wrapping, and
// placing the gaps costs a binary search each, whatever their number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "dibujo/grabacion.h"

namespace dibujo {

struct Tramo {
  std::uint64_t desde = 0, hasta = 0;  // wall-clock ms
};

struct Plano {
  std::vector<const Trozo*> trozos;  // in audio order
  std::vector<Tramo> de_trozo;
  std::vector<Tramo> de_hueco;       // in journal order
  // Per chunk, the gaps inside its audio, by position: (ms of its audio before the gap, length).
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> internos;
  std::uint64_t t0 = 0, t1 = 1000;   // the axis, at least one second long

  explicit Plano(const Grabacion& g);

  // Where `t` lies along the axis, from 0 (t0) to 1 (t1).
  double fraccion(std::uint64_t t) const;

  // Stretches longer than kVacioMinimoMs that neither audio nor a gap covers (pauses, a dead
  // recorder, a stopped machine).
  std::vector<Tramo> vacios() const;

  // The wall clock of one chunk's frames, asked in their order: each question costs only the
  // gaps passed since the last one.
  struct Reloj {
    const Plano& plano;
    std::size_t k;
    std::size_t siguiente = 0;
    std::uint64_t dentro = 0;  // length of the gaps before the audio asked last
    std::uint64_t en(std::uint64_t ms);
  };
};

inline constexpr std::uint64_t kVacioMinimoMs = 3000;  // shorter stretches without audio are not marked

}  // namespace dibujo
