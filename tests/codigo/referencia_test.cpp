// The reader keeps and batches the powers of bit windows; this plain reader probes every position
// afresh, one window at a time, exactly as the code is defined. Both must agree to the sample.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <random>

#include "codigo/lector.h"
#include "codigo/palabra.h"
#include "muestras.h"

namespace codigo {
namespace {

struct Sonda {
  std::uint32_t palabra = 0;
  double puntuacion = 0;
};

std::optional<Sonda> sondear(const std::vector<float>& x, std::size_t a, bool sistema) {
  if (a + kLargoPalabra > x.size()) return std::nullopt;
  const Tonos t = tonos(sistema);
  const double k0 = 2.0 * std::cos(2.0 * std::numbers::pi * t.cero / 48000);
  const double k1 = 2.0 * std::cos(2.0 * std::numbers::pi * t.uno / 48000);
  Sonda s;
  for (std::size_t j = 0; j < 20; ++j) {
    double p[2];
    for (int tono = 0; tono < 2; ++tono) {
      const double k = tono ? k1 : k0;
      double s1 = 0, s2 = 0;
      for (std::size_t i = a + 1200 * j + 240; i < a + 1200 * (j + 1) - 240; ++i) {
        const double v = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = v;
      }
      p[tono] = (s1 * s1 + s2 * s2 - k * s1 * s2) / 720;
    }
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return std::nullopt;
    const double fuerte = std::max(p[0], p[1]);
    if (fuerte < 0.5 || fuerte < 8 * std::min(p[0], p[1])) return std::nullopt;
    s.palabra = (s.palabra << 1) | (p[1] > p[0]);
    s.puntuacion += fuerte;
  }
  return s;
}

std::vector<Lectura> referencia(const std::vector<float>& x, bool sistema) {
  std::vector<Lectura> r;
  std::size_t e = 0;
  while (e + kLargoPalabra <= x.size()) {
    const auto hit = sondear(x, e, sistema);
    if (!hit) {
      e += 120;
      continue;
    }
    Sonda mejor = *hit;
    std::size_t en = e;
    for (std::size_t q = e + 60; q <= e + 1800; q += 60) {
      const auto s = sondear(x, q, sistema);
      if (s && s->puntuacion > mejor.puntuacion) {
        mejor = *s;
        en = q;
      }
    }
    if ((mejor.palabra & 0xF) != comprobacion(mejor.palabra >> 4)) {
      e += 120;
      continue;
    }
    r.push_back({mejor.palabra >> 4, en, sistema});
    e = en + 43200;
  }
  return r;
}

// The mix with loud noise, so that nearby scores compete, and stretches of more than a bit turned
// down, so that some words are lost and many probes end half-way (20 words: 19 and 18 remain).
TEST(Lector, AgreesWithProbingEveryPositionAfresh) {
  auto v = prueba::mezcla(20);
  std::mt19937 azar(3);
  std::normal_distribution<float> ruido(0, 0.3f);
  for (float& x : v) x += ruido(azar);
  for (std::size_t s = 0; s + 1500 < v.size(); s += 48000 * 3 + 7777)
    for (std::size_t i = s; i < s + 1500; ++i) v[i] *= 0.02f;
  for (const bool sistema : {false, true}) {
    const auto esperado = referencia(v, sistema);
    EXPECT_GT(esperado.size(), 15u);
    EXPECT_LT(esperado.size(), 20u);
    EXPECT_EQ(lecturas(v, sistema), esperado);
  }
}

}  // namespace
}  // namespace codigo
