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

// How fast the weights follow the channels' power: slow enough not to pump with each syllable,
// fast enough to follow a speaker who moves to another input within a sentence.
constexpr float kConstanteDeTiempoS = 0.3f;

// Each channel weighed by its share of the smoothed power, the weights ramped across the block
// from the last ones, so that the mix has no steps. Identical channels get equal weights (their
// average: the level of one); one channel that carries the voice while the others are silent or
// hiss gets nearly all the weight (its own level).
void pesar(Contexto& c, std::span<const Bufer> buferes, std::size_t tramas, std::uint32_t canales) {
  const std::uint32_t frecuencia = std::max<std::uint32_t>(c.entrada->frecuencia.load(std::memory_order_relaxed), 1);
  const float paso = static_cast<float>(tramas) / (kConstanteDeTiempoS * static_cast<float>(frecuencia));
  const float alfa = paso / (1.0f + paso);
  if (c.canales_pesados != canales) {
    c.canales_pesados = canales;
    c.potencia.fill(0.0f);
    c.peso.fill(1.0f / static_cast<float>(canales));
  }
  std::array<float, Contexto::kCanalesPesados> nuevo{};
  std::size_t k0 = 0;
  for (const Bufer& b : buferes) {
    if (b.canales == 0 || !b.datos) continue;
    const std::size_t n = b.canales, t = std::min<std::size_t>(tramas * n, b.bytes / 4) / n;
    for (std::size_t k = 0; k < n; ++k) {
      float e = 0.0f;
      for (std::size_t i = 0; i < t; ++i) e += b.datos[i * n + k] * b.datos[i * n + k];
      c.potencia[k0 + k] += alfa * (e / static_cast<float>(std::max<std::size_t>(tramas, 1)) - c.potencia[k0 + k]);
    }
    k0 += n;
  }
  float suma = 0.0f;
  for (std::size_t k = 0; k < canales; ++k) suma += c.potencia[k];
  for (std::size_t k = 0; k < canales; ++k)
    nuevo[k] = suma > 1e-12f ? c.potencia[k] / suma : 1.0f / static_cast<float>(canales);

  k0 = 0;
  const float inv = 1.0f / static_cast<float>(std::max<std::size_t>(tramas, 1));
  for (const Bufer& b : buferes) {
    if (b.canales == 0 || !b.datos) continue;
    const std::size_t n = b.canales, t = std::min<std::size_t>(tramas * n, b.bytes / 4) / n;
    for (std::size_t k = 0; k < n; ++k) {
      const float w0 = c.peso[k0 + k], dw = (nuevo[k0 + k] - w0) * inv;
      float* __restrict m = c.mezcla.data();
      const float* __restrict d = b.datos;
      for (std::size_t i = 0; i < t; ++i) m[i] += (w0 + dw * static_cast<float>(i + 1)) * d[i * n + k];
    }
    k0 += n;
  }
  c.peso = nuevo;
}

bool hay_sonido(std::span<const Bufer> buferes, std::size_t tramas) {
  for (const Bufer& b : buferes) {
    if (b.canales == 0 || !b.datos) continue;
    const std::size_t m = std::min<std::size_t>(tramas * b.canales, b.bytes / 4);
    for (std::size_t i = 0; i < m; ++i)
      if (b.datos[i] != 0.0f) return true;
  }
  return false;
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
  if (c.por_canal && canales > 1 && canales <= Contexto::kCanalesPesados) {
    pesar(c, buferes, tramas, static_cast<std::uint32_t>(canales));
    sonido = hay_sonido(buferes, tramas);
  } else {
    for (const Bufer& b : buferes) {
      if (b.canales == 0 || !b.datos) continue;
      const std::size_t n = b.canales;
      const std::size_t muestras = std::min<std::size_t>(tramas * n, b.bytes / 4);
      sonido |= sumar(c.mezcla.data(), b.datos, muestras / n, n);
    }
    const float escala = 1.0f / static_cast<float>(canales);
    en_bloques(c.mezcla.size(), [&](std::size_t i) { c.mezcla[i] *= escala; });
  }
  c.entrada->empujar(c.mezcla);

  const std::uint64_t total = c.total.fetch_add(tramas, std::memory_order_relaxed) + tramas;
  if (tramas > 0 && total == tramas) c.entrada->estado.store(mezclador::kCapturando, std::memory_order_relaxed);
  if (tramas > 0 && c.reloj) c.llegada.store(c.reloj->ahora().time_since_epoch().count(), std::memory_order_relaxed);
  if (sonido) {
    c.ultimo_sonido.store(total, std::memory_order_relaxed);
    c.con_sonido.store(true, std::memory_order_relaxed);
  }
}

}  // namespace fuentes::captura
