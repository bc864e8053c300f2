// Measuring resampled sines in the mixer's tests.
#pragma once

#include <cmath>
#include <numbers>
#include <span>
#include <vector>

namespace mezclador::prueba {

inline std::vector<float> seno(double f, double frecuencia, std::size_t n, double amplitud = 0.5) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amplitud * std::sin(2 * std::numbers::pi * f * double(i) / frecuencia));
  return v;
}

// Signal-to-noise ratio in dB of `y` against the best-fitting sine of frequency f (at 48000 Hz)
// with any amplitude, phase and offset: whatever the fit leaves over is noise.
inline double snr_db(std::span<const float> y, double f) {
  double m[3][4] = {};
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double w = 2 * std::numbers::pi * f * double(i) / 48000;
    const double b[3] = {std::sin(w), std::cos(w), 1.0};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += b[r] * b[c];
      m[r][3] += b[r] * y[i];
    }
  }
  for (int p = 0; p < 3; ++p)  // Gauss-Jordan on the normal equations
    for (int r = 0; r < 3; ++r) {
      if (r == p) continue;
      const double k = m[r][p] / m[p][p];
      for (int c = 0; c < 4; ++c) m[r][c] -= k * m[p][c];
    }
  double senal = 0, ruido = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double w = 2 * std::numbers::pi * f * double(i) / 48000;
    const double ajuste = m[0][3] / m[0][0] * std::sin(w) + m[1][3] / m[1][1] * std::cos(w) + m[2][3] / m[2][2];
    senal += ajuste * ajuste;
    ruido += (y[i] - ajuste) * (y[i] - ajuste);
  }
  return 10 * std::log10(senal / ruido);
}

}  // namespace mezclador::prueba
