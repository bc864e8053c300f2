// Test signals for the reader: the simulated sources' code, alone or mixed, and hand-made words.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

#include "codigo/palabra.h"
#include "fuentes/generador.h"

namespace codigo::prueba {

// `segundos` of one channel's code from second `desde`.
inline std::vector<float> canal(bool sistema, std::uint64_t desde, std::size_t segundos) {
  std::vector<float> v(segundos * kFrecuencia);
  fuentes::Generador{sistema, desde * kFrecuencia, 0.0}.generar(v);
  return v;
}

// What the engine records from two simulated sources: microphone + 0.8 × computer audio.
inline std::vector<float> mezcla(std::size_t segundos) {
  auto m = canal(false, 0, segundos);
  const auto s = canal(true, 0, segundos);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] += 0.8f * s[i];
  return m;
}

// Any 20-bit word in a channel's tones, appended at the end of `v`.
inline void palabra_a_mano(std::uint32_t w, bool sistema, std::vector<float>& v) {
  const Tonos t = tonos(sistema);
  double fase = 0;
  for (std::size_t j = 0; j < kBits; ++j) {
    const double f = (w >> (kBits - 1 - j)) & 1 ? t.uno : t.cero;
    for (std::size_t i = 0; i < kLargoBit; ++i) {
      fase += f / kFrecuencia;
      fase -= std::floor(fase);
      v.push_back(static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * fase)));
    }
  }
}

}  // namespace codigo::prueba
