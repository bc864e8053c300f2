#include "codigo/lector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "codigo/palabra.h"

namespace codigo {
namespace {

constexpr std::size_t kGuarda = 240;       // skipped at each end of a bit
constexpr std::size_t kMedidas = kLargoBit - 2 * kGuarda;  // 720 samples measured per bit
constexpr std::size_t kPasoBusqueda = 120;
constexpr std::size_t kPasoAjuste = 60;
constexpr std::size_t kTramoAjuste = 1800;  // one and a half bits
constexpr std::size_t kSaltoTrasPalabra = 43200;  // 0.9 s
constexpr double kUmbralPresencia = 0.5;
constexpr double kDominancia = 8.0;

struct Potencias {
  double cero;
  double uno;
};

// Goertzel powers of the two tones over one bit's measured samples, in double precision.
Potencias goertzel(const float* x, double k0, double k1) {
  double a1 = 0, a2 = 0, b1 = 0, b2 = 0;
  for (std::size_t i = 0; i < kMedidas; ++i) {
    const double v = x[i];
    const double a = v + k0 * a1 - a2;
    const double b = v + k1 * b1 - b2;
    a2 = a1;
    a1 = a;
    b2 = b1;
    b1 = b;
  }
  return {(a1 * a1 + a2 * a2 - k0 * a1 * a2) / kMedidas, (b1 * b1 + b2 * b2 - k1 * b1 * b2) / kMedidas};
}

double coeficiente(double f) { return 2.0 * std::cos(2.0 * std::numbers::pi * f / kFrecuencia); }

}  // namespace

std::optional<Sonda> sondear(std::span<const float> muestras, std::size_t a, bool sistema) {
  if (a > muestras.size() || muestras.size() - a < kLargoPalabra) return std::nullopt;
  const Tonos t = tonos(sistema);
  const double k0 = coeficiente(t.cero), k1 = coeficiente(t.uno);
  Sonda s;
  for (std::size_t j = 0; j < kBits; ++j) {
    const Potencias p = goertzel(muestras.data() + a + kLargoBit * j + kGuarda, k0, k1);
    // NaN or infinite samples make every comparison below false: such a bit is no bit.
    if (!std::isfinite(p.cero) || !std::isfinite(p.uno)) return std::nullopt;
    const double fuerte = std::max(p.cero, p.uno), debil = std::min(p.cero, p.uno);
    if (fuerte < kUmbralPresencia || fuerte < kDominancia * debil) return std::nullopt;
    s.palabra = (s.palabra << 1) | (p.uno > p.cero ? 1u : 0u);
    s.puntuacion += fuerte;
  }
  return s;
}

std::vector<Lectura> lecturas(std::span<const float> muestras, bool sistema) {
  std::vector<Lectura> r;
  std::size_t e = 0;
  while (muestras.size() >= kLargoPalabra && e <= muestras.size() - kLargoPalabra) {
    const auto hit = sondear(muestras, e, sistema);
    if (!hit) {
      e += kPasoBusqueda;
      continue;
    }
    // The first hit may sit near a bit edge: the best-scoring position nearby measures cleanest.
    Sonda mejor = *hit;
    std::size_t en = e;
    for (std::size_t q = e + kPasoAjuste; q <= e + kTramoAjuste; q += kPasoAjuste) {
      const auto s = sondear(muestras, q, sistema);
      if (s && s->puntuacion > mejor.puntuacion) {
        mejor = *s;
        en = q;
      }
    }
    const std::uint32_t s16 = mejor.palabra >> 4;
    if ((mejor.palabra & 0xF) != comprobacion(s16)) {
      e += kPasoBusqueda;
      continue;
    }
    r.push_back({s16, en, sistema});
    e = en + kSaltoTrasPalabra;
  }
  return r;
}

comun::Json leer(std::span<const float> muestras, bool sistema) {
  comun::Json lista = comun::Json::array();
  for (const Lectura& l : lecturas(muestras, sistema))
    lista.push_back({{"ms", l.posicion * 1000 / kFrecuencia}, {"segundo", l.segundo}});
  return lista;
}

}  // namespace codigo
