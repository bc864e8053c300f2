#include "mezclador/anillo.h"

#include <algorithm>
#include <bit>

namespace mezclador {
namespace {

// A NaN or an infinity would pass through the mix into the encoder, and one infinity alone
// holds the limiter near zero for tens of milliseconds: such samples enter as silence.
// The test is on the exponent bits, in integers, in fixed runs of 8, so that the compiler
// vectorises it: with std::isfinite sample by sample a push of a 10 ms block took about 5 times
// as long as the plain copy (0.65 against 0.12 µs of CPU); this way 0.19 µs.
inline float finita(float x) {
  constexpr std::uint32_t kExponente = 0x7f800000;  // all ones: an infinity or a NaN
  const auto b = std::bit_cast<std::uint32_t>(x);
  return std::bit_cast<float>((b & kExponente) == kExponente ? 0u : b);
}

void copiar_finitas(const float* __restrict desde, std::size_t n, float* __restrict hasta) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) hasta[i + j] = finita(desde[i + j]);
  for (; i < n; ++i) hasta[i] = finita(desde[i]);
}

}  // namespace

void Anillo::crecer(std::size_t minimo, std::size_t tope) {
  // Doubling keeps the number of reallocations small while a ring fills up for the first time.
  const std::size_t nuevo = std::max(minimo, std::min(std::max(datos_.size() * 2, std::size_t{64}), tope));
  std::vector<float> mas(nuevo);
  const std::size_t primera = std::min(largo_, datos_.size() - inicio_);
  std::copy_n(datos_.begin() + static_cast<std::ptrdiff_t>(inicio_), primera, mas.begin());
  std::copy_n(datos_.begin(), largo_ - primera, mas.begin() + static_cast<std::ptrdiff_t>(primera));
  datos_ = std::move(mas);
  inicio_ = 0;
}

void Anillo::empujar(std::span<const float> muestras, std::size_t tope) {
  if (muestras.empty()) return;
  if (largo_ + muestras.size() > datos_.size()) crecer(largo_ + muestras.size(), tope);
  const std::size_t cap = datos_.size();
  std::size_t fin = inicio_ + largo_;
  if (fin >= cap) fin -= cap;
  const std::size_t primera = std::min(muestras.size(), cap - fin);
  copiar_finitas(muestras.data(), primera, datos_.data() + fin);
  copiar_finitas(muestras.data() + primera, muestras.size() - primera, datos_.data());
  largo_ += muestras.size();
}

void Anillo::descartar(std::size_t n) {
  if (n >= largo_) {
    vaciar();
    return;
  }
  inicio_ += n;
  if (inicio_ >= datos_.size()) inicio_ -= datos_.size();
  largo_ -= n;
}

bool Anillo::sacar(std::span<float> destino) {
  if (destino.size() > largo_) return false;
  const std::size_t primera = std::min(destino.size(), datos_.size() - inicio_);
  std::copy_n(datos_.begin() + static_cast<std::ptrdiff_t>(inicio_), primera, destino.begin());
  std::copy_n(datos_.begin(), destino.size() - primera, destino.begin() + static_cast<std::ptrdiff_t>(primera));
  descartar(destino.size());
  return true;
}

}  // namespace mezclador
