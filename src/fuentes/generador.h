// The sample generator of the simulated source: the test code on a 48000 Hz timeline, one
// continuous-phase oscillator shared by all bits and seconds, silent outside the channel's half.
#pragma once

#include <cstdint>
#include <span>

namespace fuentes {

struct Generador {
  bool sistema = false;  // which channel's code: false the microphone's, true the computer audio's
  std::uint64_t n = 0;   // sample index of the timeline; second n / 48000, position n % 48000
  double fase = 0.0;     // in [0, 1); advances only inside the window

  // Writes the next samples of the timeline and advances it.
  void generar(std::span<float> bloque);
};

}  // namespace fuentes
