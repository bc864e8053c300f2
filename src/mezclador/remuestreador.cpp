#include "mezclador/remuestreador.h"

#include <algorithm>
#include <cmath>

namespace mezclador {
namespace {

// Reserving beyond this is left to the first chunk that needs it: only absurd rates get there.
constexpr std::size_t kReservaMaxima = std::size_t{1} << 20;

// Allowance for the rounding of base × cambio_maximo computed elsewhere.
constexpr double kHolgura = 1e-12;

constexpr double kUno = 4294967296.0;  // 1.0 in fixed point

// 4-point, third-order Lagrange through frames i-1, i, i+1, i+2 at i + t, in Horner form, for
// every output frame k. Over whole arrays, so that the compiler uses vector instructions: the
// output overlaps no input, and saying so (restrict) lets it vectorize at -O2 as well.
void lagrange(const float* a, const float* b, const float* c, const float* d, const float* t,
              float* __restrict salida) {
  for (std::size_t k = 0; k < Remuestreador::kSalida; ++k) {
    const float c1 = c[k] - (1.0f / 3.0f) * a[k] - 0.5f * b[k] - (1.0f / 6.0f) * d[k];
    const float c2 = 0.5f * (a[k] + c[k]) - b[k];
    const float c3 = (1.0f / 6.0f) * (d[k] - a[k]) + 0.5f * (b[k] - c[k]);
    salida[k] = ((c3 * t[k] + c2) * t[k] + c1) * t[k] + b[k];
  }
}

}  // namespace

Remuestreador::Remuestreador(double razon, double cambio_maximo)
    : razon_base_(razon),
      paso_minimo_(1.0 / (razon * cambio_maximo)),
      paso_maximo_(cambio_maximo / razon),
      paso_(std::llround(kUno / razon)),
      paso_pedido_(paso_),
      inicio_(std::int64_t{kHistoria} << kBitsFraccion) {  // the first frame falls on the first input
  trabajo_.reserve(kHistoria + std::min(necesita_maximo(), kReservaMaxima));
  trabajo_.assign(kHistoria, 0.0f);  // a fresh stream starts after silence
  calcular_necesita();
}

std::size_t Remuestreador::necesita_maximo() const {
  // The first position of a chunk stays below 2 + step, and the chunk advances 959 steps more.
  return static_cast<std::size_t>(std::ceil(static_cast<double>(kSalida) * paso_maximo_)) + 2;
}

double Remuestreador::razon() const { return kUno / static_cast<double>(paso_pedido_); }

std::int64_t Remuestreador::rampa() const {
  return (paso_pedido_ - paso_) / static_cast<std::int64_t>(kSalida);
}

std::int64_t Remuestreador::posicion(std::int64_t k) const {
  // The step after frame j is paso_ + (j + 1) × rampa, so the last step is the requested one
  // (to within 960 units of 2^-32).
  return inicio_ + k * paso_ + rampa() * (k * (k + 1) / 2);
}

bool Remuestreador::contiguo() const {
  // floor(p_k) = floor(p_0) + k for every k exactly when floor(p_k - k) never moves. The step
  // ramps linearly, so p_k - k is quadratic in k: over the chunk its extremes lie at the ends or
  // at the turn, where the step passes one frame (the step after frame j is paso_ + (j + 1) ×
  // rampa). Checking those few frames decides for all 960.
  constexpr std::int64_t uno = std::int64_t{1} << kBitsFraccion;
  const auto desvio = [this](std::int64_t k) {  // floor(p_k) - k
    k = std::clamp<std::int64_t>(k, 0, kSalida - 1);
    return (posicion(k) - k * uno) >> kBitsFraccion;
  };
  const std::int64_t delta = rampa();
  const std::int64_t giro = delta == 0 ? 0 : (uno - paso_) / delta;  // the turn is frame giro - 1 or giro
  const std::int64_t d0 = desvio(0);
  return desvio(giro - 1) == d0 && desvio(giro) == d0 && desvio(kSalida - 1) == d0;
}

void Remuestreador::calcular_necesita() {
  // The last frame at p reads frames floor(p) - 1 .. floor(p) + 2 of [history, input].
  const auto ultimo = static_cast<std::size_t>(posicion(kSalida - 1) >> kBitsFraccion);
  necesita_ = ultimo + 3 - kHistoria;
}

bool Remuestreador::pedir_razon(double razon) {
  if (!std::isfinite(razon) || razon <= 0) return false;
  const double paso = 1.0 / razon;
  if (paso < paso_minimo_ * (1 - kHolgura) || paso > paso_maximo_ * (1 + kHolgura)) return false;
  paso_pedido_ = std::llround(paso * kUno);
  calcular_necesita();
  return true;
}

bool Remuestreador::procesar(std::span<const float> entrada, std::span<float, kSalida> salida) {
  if (entrada.size() < necesita_) return false;
  trabajo_.insert(trabajo_.end(), entrada.begin(), entrada.begin() + static_cast<std::ptrdiff_t>(necesita_));
  const float* x = trabajo_.data();
  const std::int64_t delta = rampa();
  std::int64_t p = inicio_, paso = paso_;
  if (contiguo()) {
    // The usual case at equal rates (drift correction only): the neighbours of frame k are
    // x[i0 + k - 1 .. i0 + k + 2], so the polynomial reads the input in place, vectorized, and
    // only the fractions need a pass of their own. Same t, same frames, same arithmetic as below;
    // the last frame read is floor(p_959) + 2, the last of the input by necesita_.
    for (std::size_t k = 0; k < kSalida; ++k) {
      vecinos_.t[k] = static_cast<float>(static_cast<std::uint32_t>(p)) * 0x1p-32f;
      paso += delta;
      p += paso;
    }
    const float* y = x + (inicio_ >> kBitsFraccion) - 1;
    lagrange(y, y + 1, y + 2, y + 3, vecinos_.t.data(), salida.data());
  } else {
    // Two passes: gathering the four neighbours is scalar work, while the polynomial over whole
    // arrays lets the compiler use vector instructions (half the time per chunk, measured).
    const std::size_t ultimo = trabajo_.size() - 3;  // largest usable floor(p)
    for (std::size_t k = 0; k < kSalida; ++k) {
      const std::size_t i = std::min(static_cast<std::size_t>(p >> kBitsFraccion), ultimo);
      vecinos_.t[k] = static_cast<float>(static_cast<std::uint32_t>(p)) * 0x1p-32f;
      vecinos_.a[k] = x[i - 1];
      vecinos_.b[k] = x[i];
      vecinos_.c[k] = x[i + 1];
      vecinos_.d[k] = x[i + 2];
      paso += delta;
      p += paso;
    }
    const Vecinos& v = vecinos_;
    lagrange(v.a.data(), v.b.data(), v.c.data(), v.d.data(), v.t.data(), salida.data());
  }
  // The last frames become the history of the next chunk; positions move back by as many.
  const std::size_t corrimiento = trabajo_.size() - kHistoria;
  std::copy(trabajo_.end() - kHistoria, trabajo_.end(), trabajo_.begin());
  trabajo_.resize(kHistoria);
  inicio_ = p - (static_cast<std::int64_t>(corrimiento) << kBitsFraccion);
  paso_ = paso;
  calcular_necesita();
  return true;
}

}  // namespace mezclador
