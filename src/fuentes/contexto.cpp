#include "fuentes/contexto.h"

#include <algorithm>
#include <span>

namespace fuentes::captura {

namespace {

// Blocks of a fixed width let the compiler vectorize the inner loops at any optimization level
// that vectorizes at all; the tail goes one by one.
constexpr std::size_t kBloque = 8;

// Adds the sum of each of `tramas` frames of `n` interleaved channels to `mezcla`; true when
// some sample is not zero.
template <std::size_t n>
bool sumar(float* __restrict mezcla, const float* __restrict d, std::size_t tramas) {
  unsigned no_cero = 0;
  auto una = [&](std::size_t i) {
    float suma = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      suma += d[i * n + k];
      no_cero |= d[i * n + k] != 0.0f;
    }
    mezcla[i] += suma;
  };
  std::size_t i = 0;
  for (; i + kBloque <= tramas; i += kBloque)
    for (std::size_t j = 0; j < kBloque; ++j) una(i + j);
  for (; i < tramas; ++i) una(i);
  return no_cero != 0;
}

bool sumar(float* mezcla, const float* d, std::size_t tramas, std::size_t n) {
  if (n == 1) return sumar<1>(mezcla, d, tramas);
  if (n == 2) return sumar<2>(mezcla, d, tramas);
  bool sonido = false;
  for (std::size_t i = 0; i < tramas; ++i) {
    float suma = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      sonido |= d[i * n + k] != 0.0f;
      suma += d[i * n + k];
    }
    mezcla[i] += suma;
  }
  return sonido;
}

void escalar(std::span<float> x, float escala) {
  std::size_t i = 0;
  for (; i + kBloque <= x.size(); i += kBloque)
    for (std::size_t j = 0; j < kBloque; ++j) x[i + j] *= escala;
  for (; i < x.size(); ++i) x[i] *= escala;
}

}  // namespace

void al_llegar(Contexto& c, std::span<const Bufer> buferes) {
  std::uint64_t canales = 0;
  for (const Bufer& b : buferes) canales += b.canales;
  // The frame count comes from the first buffer that carries anything.
  const auto primero = std::ranges::find_if(buferes, [](const Bufer& b) { return b.canales > 0 && b.datos; });
  if (canales == 0 || primero == buferes.end()) return;
  const std::size_t tramas = primero->bytes / (4u * primero->canales);

  c.mezcla.assign(tramas, 0.0f);
  bool sonido = false;
  for (const Bufer& b : buferes) {
    if (b.canales == 0 || !b.datos) continue;
    const std::size_t n = b.canales;
    const std::size_t muestras = std::min<std::size_t>(tramas * n, b.bytes / 4);
    sonido |= sumar(c.mezcla.data(), b.datos, muestras / n, n);
  }
  escalar(c.mezcla, 1.0f / static_cast<float>(canales));
  c.entrada->empujar(c.mezcla);

  const std::uint64_t total = c.total.fetch_add(tramas, std::memory_order_relaxed) + tramas;
  if (sonido) {
    c.ultimo_sonido.store(total, std::memory_order_relaxed);
    c.con_sonido.store(true, std::memory_order_relaxed);
  }
}

}  // namespace fuentes::captura
