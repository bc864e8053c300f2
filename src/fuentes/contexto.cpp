#include "fuentes/contexto.h"

#include <algorithm>
#include <span>
#include <type_traits>

namespace fuentes::captura {

namespace {

// Calls `f(i)` for i in [0, n): in blocks of a fixed width, which the compiler vectorizes at any
// optimization level that vectorizes at all, then the tail one by one.
template <class F>
void en_bloques(std::size_t n, F f) {
  constexpr std::size_t kBloque = 8;
  std::size_t i = 0;
  for (; i + kBloque <= n; i += kBloque)
    for (std::size_t j = 0; j < kBloque; ++j) f(i + j);
  for (; i < n; ++i) f(i);
}

// Adds the sum of each of `tramas` frames of `canales` interleaved channels to `mezcla`; true
// when some sample is not zero. `canales` is a constant for the common layouts, so that the
// channel loop unrolls and the frame loop vectorizes.
template <class N>
bool sumar_tramas(float* __restrict mezcla, const float* __restrict d, std::size_t tramas, N canales) {
  const std::size_t n = canales;
  unsigned no_cero = 0;
  en_bloques(tramas, [&](std::size_t i) {
    float suma = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      suma += d[i * n + k];
      no_cero |= d[i * n + k] != 0.0f;
    }
    mezcla[i] += suma;
  });
  return no_cero != 0;
}

bool sumar(float* mezcla, const float* d, std::size_t tramas, std::size_t n) {
  if (n == 1) return sumar_tramas(mezcla, d, tramas, std::integral_constant<std::size_t, 1>{});
  if (n == 2) return sumar_tramas(mezcla, d, tramas, std::integral_constant<std::size_t, 2>{});
  return sumar_tramas(mezcla, d, tramas, n);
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
  const float escala = 1.0f / static_cast<float>(canales);
  en_bloques(c.mezcla.size(), [&](std::size_t i) { c.mezcla[i] *= escala; });
  c.entrada->empujar(c.mezcla);

  const std::uint64_t total = c.total.fetch_add(tramas, std::memory_order_relaxed) + tramas;
  if (sonido) {
    c.ultimo_sonido.store(total, std::memory_order_relaxed);
    c.con_sonido.store(true, std::memory_order_relaxed);
  }
}

}  // namespace fuentes::captura
