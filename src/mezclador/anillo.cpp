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

Anillo::Anillo(const Anillo& o)
    : datos_(o.reservado_ ? new float[o.reservado_] : nullptr), reservado_(o.reservado_), circulo_(o.circulo_), largo_(o.largo_) {
  const std::size_t primera = std::min(largo_, circulo_ - o.inicio_);
  std::copy_n(o.datos_.get() + o.inicio_, primera, datos_.get());
  std::copy_n(o.datos_.get(), largo_ - primera, datos_.get() + primera);
}

void Anillo::swap(Anillo& o) noexcept {
  std::swap(datos_, o.datos_);
  std::swap(reservado_, o.reservado_);
  std::swap(circulo_, o.circulo_);
  std::swap(inicio_, o.inicio_);
  std::swap(largo_, o.largo_);
}

void Anillo::enderezar() {
  std::rotate(datos_.get(), datos_.get() + inicio_, datos_.get() + circulo_);
  inicio_ = 0;
}

void Anillo::reservar(std::size_t n) {
  if (n <= reservado_) return;
  // new float[] leaves the samples uninitialised: the pages stay untouched until used.
  std::unique_ptr<float[]> mas(new float[n]);
  enderezar();
  std::copy_n(datos_.get(), largo_, mas.get());
  datos_ = std::move(mas);
  reservado_ = n;
}

void Anillo::crecer(std::size_t minimo, std::size_t tope) {
  // Doubling keeps the number of reallocations small while a ring fills up for the first time.
  const std::size_t nuevo = std::max(minimo, std::min(std::max(circulo_ * 2, std::size_t{64}), tope));
  if (nuevo > reservado_) reservar(nuevo);
  else enderezar();
  circulo_ = nuevo;
}

void Anillo::empujar(std::span<const float> muestras, std::size_t tope) {
  if (muestras.empty()) return;
  if (largo_ + muestras.size() > circulo_) crecer(largo_ + muestras.size(), tope);
  std::size_t fin = inicio_ + largo_;
  if (fin >= circulo_) fin -= circulo_;
  const std::size_t primera = std::min(muestras.size(), circulo_ - fin);
  copiar_finitas(muestras.data(), primera, datos_.get() + fin);
  copiar_finitas(muestras.data() + primera, muestras.size() - primera, datos_.get());
  largo_ += muestras.size();
}

void Anillo::descartar(std::size_t n) {
  if (n >= largo_) {
    vaciar();
    return;
  }
  inicio_ += n;
  if (inicio_ >= circulo_) inicio_ -= circulo_;
  largo_ -= n;
}

bool Anillo::sacar(std::span<float> destino) {
  if (destino.size() > largo_) return false;
  const std::size_t primera = std::min(destino.size(), circulo_ - inicio_);
  std::copy_n(datos_.get() + inicio_, primera, destino.begin());
  std::copy_n(datos_.get(), destino.size() - primera, destino.begin() + static_cast<std::ptrdiff_t>(primera));
  descartar(destino.size());
  return true;
}

}  // namespace mezclador
