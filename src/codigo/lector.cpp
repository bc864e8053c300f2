#include "codigo/lector.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

#include "codigo/palabra.h"

namespace codigo {
namespace {

constexpr std::size_t kGuarda = 240;                       // skipped at each end of a bit
constexpr std::size_t kMedidas = kLargoBit - 2 * kGuarda;  // 720 samples measured per bit
constexpr std::size_t kPasoBusqueda = 120;
constexpr std::size_t kPasoAjuste = 60;
constexpr std::size_t kTramoAjuste = 1800;        // one and a half bits
constexpr std::size_t kSaltoTrasPalabra = 43200;  // 0.9 s
constexpr double kUmbralPresencia = 0.5;
constexpr double kDominancia = 8.0;

// Every probe position, and so every measured window, is a multiple of this.
constexpr std::size_t kRejilla = 60;
static_assert(kPasoBusqueda % kRejilla == 0 && kPasoAjuste % kRejilla == 0 &&
              kSaltoTrasPalabra % kRejilla == 0 && kLargoBit % kRejilla == 0 && kGuarda % kRejilla == 0);

// Windows kept for reuse: more than the span of one word and its refinement (26 000 samples).
constexpr std::size_t kMemoria = 1024;
static_assert(kMemoria * kRejilla > kLargoPalabra + kTramoAjuste + kLargoBit);

struct Potencias {
  double cero = 0;
  double uno = 0;
};

struct Sonda {
  std::uint32_t palabra = 0;
  double puntuacion = 0;
};

// Samples as consecutive 32-bit floats in a byte buffer, in the given byte order.
template <bool kPocoFinal>
struct Flotantes {
  const std::byte* datos;
  std::size_t n;
  float operator[](std::size_t i) const {
    std::uint32_t u;
    std::memcpy(&u, datos + i * sizeof u, sizeof u);
    if constexpr (kPocoFinal != (std::endian::native == std::endian::little)) u = std::byteswap(u);
    return std::bit_cast<float>(u);
  }
};

double coeficiente(double f) { return 2.0 * std::cos(2.0 * std::numbers::pi * f / kFrecuencia); }

// Scans one channel. The probes of a word and of its refinement measure the same bit windows
// over and over (a probe 1200 samples later measures the next bit's window), so each window's
// powers are computed once and kept; several windows are computed side by side, because one
// Goertzel recurrence is bound by the latency of its chain. The arithmetic of each window is
// exactly the recurrence's, so the result does not depend on the order of the work. (Measured on
// ten minutes of the mix: the same readings as probing every position afresh, 3.5 times sooner.)
template <class M>
class Lector {
 public:
  Lector(M m, bool sistema)
      : m_(m), sistema_(sistema), k0_(coeficiente(tonos(sistema).cero)), k1_(coeficiente(tonos(sistema).uno)) {}

  std::vector<Lectura> leer() {
    std::vector<Lectura> r;
    std::size_t e = 0;
    while (m_.n >= kLargoPalabra && e <= m_.n - kLargoPalabra) {
      const auto hit = sondear(e);
      if (!hit) {
        e += kPasoBusqueda;
        continue;
      }
      // The first hit may sit near a bit edge: the best-scoring position nearby measures cleanest.
      Sonda mejor = *hit;
      std::size_t en = e;
      for (std::size_t q = e + kPasoAjuste; q <= e + kTramoAjuste; q += kPasoAjuste) {
        const auto s = sondear(q);
        if (s && s->puntuacion > mejor.puntuacion) {
          mejor = *s;
          en = q;
        }
      }
      const std::uint32_t s16 = mejor.palabra >> 4;
      if ((mejor.palabra & 0xF) != comprobacion(s16)) {
        e += kPasoBusqueda;  // from the first hit, not from the best position
        continue;
      }
      r.push_back({s16, en, sistema_});
      e = en + kSaltoTrasPalabra;
    }
    return r;
  }

 private:
  struct Guardada {
    std::size_t inicio = SIZE_MAX;  // first sample of the window; SIZE_MAX: empty slot
    Potencias p;
  };

  // Goertzel powers of both tones over the 720 samples from each of N window starts.
  template <std::size_t N>
  void goertzel(const std::array<std::size_t, N>& inicio, std::array<Potencias, N>& p) const {
    double a1[N] = {}, a2[N] = {}, b1[N] = {}, b2[N] = {};
    for (std::size_t i = 0; i < kMedidas; ++i) {
      // Unrolled, so that the chains live in registers and run side by side.
#pragma GCC unroll 8
      for (std::size_t w = 0; w < N; ++w) {
        const double v = m_[inicio[w] + i];
        const double a = v + k0_ * a1[w] - a2[w];
        const double b = v + k1_ * b1[w] - b2[w];
        a2[w] = a1[w];
        a1[w] = a;
        b2[w] = b1[w];
        b1[w] = b;
      }
    }
    for (std::size_t w = 0; w < N; ++w)
      p[w] = {(a1[w] * a1[w] + a2[w] * a2[w] - k0_ * a1[w] * a2[w]) / kMedidas,
              (b1[w] * b1[w] + b2[w] * b2[w] - k1_ * b1[w] * b2[w]) / kMedidas};
  }

  Guardada& ranura(std::size_t inicio) { return memoria_[(inicio / kRejilla) % kMemoria]; }

  template <std::size_t N>
  void calcular(const std::array<std::size_t, N>& inicios) {
    std::array<Potencias, N> p;
    goertzel(inicios, p);
    for (std::size_t w = 0; w < N; ++w) ranura(inicios[w]) = {inicios[w], p[w]};
  }

  const Potencias& ventana(std::size_t inicio) {
    Guardada& g = ranura(inicio);
    if (g.inicio != inicio) calcular<1>({inicio});
    return g.p;
  }

  // The first bit's window of the probe at `a`, computed together with those of the next three
  // positions of the search, which are measured next unless this one succeeds, and then by the
  // refinement.
  const Potencias& primera(std::size_t a) {
    const std::size_t w = a + kGuarda;
    if (ranura(w).inicio != w) {
      std::array<std::size_t, 4> grupo;
      for (std::size_t i = 0; i < grupo.size(); ++i) {
        const std::size_t x = w + kPasoBusqueda * i;
        grupo[i] = x + kMedidas <= m_.n && ranura(x).inicio != x ? x : w;
      }
      calcular(grupo);
    }
    return ranura(w).p;
  }

  // The windows of bits 1..19 of the probe at `a` not yet known, computed four at a time.
  void preparar(std::size_t a) {
    std::array<std::size_t, 4> grupo;
    std::size_t n = 0;
    for (std::size_t j = 1; j < kBits; ++j) {
      const std::size_t w = a + kLargoBit * j + kGuarda;
      if (ranura(w).inicio == w) continue;
      grupo[n++] = w;
      if (n == grupo.size()) {
        calcular(grupo);
        n = 0;
      }
    }
    for (std::size_t i = 0; i < n; ++i) ventana(grupo[i]);
  }

  // Measures the 20 bits of a word starting at sample `a`. Absent when the word does not fit, or
  // when a bit has no clearly dominant tone of the channel or a power that is not finite.
  std::optional<Sonda> sondear(std::size_t a) {
    if (a > m_.n || m_.n - a < kLargoPalabra) return std::nullopt;
    Sonda s;
    for (std::size_t j = 0; j < kBits; ++j) {
      // Most positions fail at their first bit; the rest are worth measuring in bulk.
      if (j == 1) preparar(a);
      const Potencias& p = j == 0 ? primera(a) : ventana(a + kLargoBit * j + kGuarda);
      // NaN or infinite samples make every comparison below false: such a bit is no bit.
      if (!std::isfinite(p.cero) || !std::isfinite(p.uno)) return std::nullopt;
      const double fuerte = std::max(p.cero, p.uno), debil = std::min(p.cero, p.uno);
      if (fuerte < kUmbralPresencia || fuerte < kDominancia * debil) return std::nullopt;
      s.palabra = (s.palabra << 1) | (p.uno > p.cero ? 1u : 0u);
      s.puntuacion += fuerte;
    }
    return s;
  }

  M m_;
  bool sistema_;
  double k0_, k1_;
  std::vector<Guardada> memoria_ = std::vector<Guardada>(kMemoria);
};

comun::Json a_json(const std::vector<Lectura>& l) {
  comun::Json lista = comun::Json::array();
  for (const Lectura& x : l) lista.push_back({{"ms", x.posicion * 1000 / kFrecuencia}, {"segundo", x.segundo}});
  return lista;
}

}  // namespace

std::vector<Lectura> lecturas(std::span<const float> muestras, bool sistema) {
  constexpr bool kNativo = std::endian::native == std::endian::little;
  const auto b = std::as_bytes(muestras);
  return Lector(Flotantes<kNativo>{b.data(), muestras.size()}, sistema).leer();
}

std::vector<Lectura> lecturas(std::span<const std::byte> flotantes_le, bool sistema) {
  return Lector(Flotantes<true>{flotantes_le.data(), flotantes_le.size() / sizeof(float)}, sistema).leer();
}

comun::Json leer(std::span<const float> muestras, bool sistema) { return a_json(lecturas(muestras, sistema)); }

comun::Json leer(std::span<const std::byte> flotantes_le, bool sistema) {
  return a_json(lecturas(flotantes_le, sistema));
}

}  // namespace codigo
