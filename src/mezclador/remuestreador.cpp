#include "mezclador/remuestreador.h"

#include <algorithm>
#include <cmath>

namespace mezclador {
namespace {

// Reserving beyond this is left to the first chunk that needs it: only absurd rates get there.
constexpr std::size_t kReservaMaxima = std::size_t{1} << 20;

// Allowance for the rounding of base × cambio_maximo computed elsewhere.
constexpr double kHolgura = 1e-12;

}  // namespace

Remuestreador::Remuestreador(double razon, double cambio_maximo)
    : razon_base_(razon),
      paso_minimo_(1.0 / (razon * cambio_maximo)),
      paso_maximo_(cambio_maximo / razon),
      paso_(1.0 / razon),
      paso_pedido_(1.0 / razon) {
  trabajo_.reserve(kHistoria + std::min(necesita_maximo(), kReservaMaxima));
  trabajo_.assign(kHistoria, 0.0f);  // a fresh stream starts after silence
  calcular_necesita();
}

std::size_t Remuestreador::necesita_maximo() const {
  // The first position of a chunk stays below 2 + step, and the chunk advances 959 steps more.
  return static_cast<std::size_t>(std::ceil(static_cast<double>(kSalida) * paso_maximo_)) + 2;
}

double Remuestreador::posicion(std::size_t k) const {
  // The step moves linearly from paso_ to paso_pedido_: the step after frame j is
  // paso_ + (paso_pedido_ - paso_) × (j + 1) / 960, so the last step is the requested one.
  // Closed form, so that necesita() and procesar() agree to the last bit.
  const double kd = static_cast<double>(k);
  return inicio_ + kd * paso_ + (paso_pedido_ - paso_) * (kd * (kd + 1.0) / (2.0 * kSalida));
}

void Remuestreador::calcular_necesita() {
  // The last frame at p reads frames floor(p) - 1 .. floor(p) + 2 of [history, input].
  const auto ultimo = static_cast<std::size_t>(std::floor(posicion(kSalida - 1)));
  necesita_ = ultimo + 3 - kHistoria;
}

bool Remuestreador::pedir_razon(double razon) {
  if (!std::isfinite(razon) || razon <= 0) return false;
  const double paso = 1.0 / razon;
  if (paso < paso_minimo_ * (1 - kHolgura) || paso > paso_maximo_ * (1 + kHolgura)) return false;
  paso_pedido_ = paso;
  calcular_necesita();
  return true;
}

bool Remuestreador::procesar(std::span<const float> entrada, std::span<float, kSalida> salida) {
  if (entrada.size() < necesita_) return false;
  trabajo_.insert(trabajo_.end(), entrada.begin(), entrada.begin() + static_cast<std::ptrdiff_t>(necesita_));
  const float* x = trabajo_.data();
  const std::size_t ultimo = trabajo_.size() - 3;  // largest usable floor(p)
  for (std::size_t k = 0; k < kSalida; ++k) {
    const double p = posicion(k);
    const std::size_t i = std::min(static_cast<std::size_t>(p), ultimo);
    const float t = static_cast<float>(p - static_cast<double>(i));
    // 4-point Lagrange through frames i-1, i, i+1, i+2, evaluated at i + t.
    const float a = x[i - 1], b = x[i], c = x[i + 1], d = x[i + 2];
    const float tm1 = t - 1.0f, tm2 = t - 2.0f, tp1 = t + 1.0f;
    salida[k] = -a * (t * tm1 * tm2) / 6.0f + b * (tp1 * tm1 * tm2) / 2.0f - c * (tp1 * t * tm2) / 2.0f +
                d * (tp1 * t * tm1) / 6.0f;
  }
  // The last frames become the history of the next chunk; positions move back by as many.
  const double siguiente = posicion(kSalida);
  const std::size_t corrimiento = trabajo_.size() - kHistoria;
  std::copy(trabajo_.end() - kHistoria, trabajo_.end(), trabajo_.begin());
  trabajo_.resize(kHistoria);
  inicio_ = siguiente - static_cast<double>(corrimiento);
  paso_ = paso_pedido_;
  calcular_necesita();
  return true;
}

}  // namespace mezclador
