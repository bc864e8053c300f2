#include "fuentes/contexto.h"

#include <algorithm>

namespace fuentes::captura {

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
    std::size_t muestras = std::min<std::size_t>(tramas * n, b.bytes / 4);
    muestras -= muestras % n;
    for (std::size_t i = 0; i < muestras / n; ++i) {
      float suma = 0.0f;
      for (std::size_t k = 0; k < n; ++k) {
        const float x = b.datos[i * n + k];
        sonido |= x != 0.0f;
        suma += x;
      }
      c.mezcla[i] += suma;
    }
  }
  const float escala = 1.0f / static_cast<float>(canales);
  for (float& x : c.mezcla) x *= escala;
  c.entrada->empujar(c.mezcla);

  const std::uint64_t total = c.total.fetch_add(tramas, std::memory_order_relaxed) + tramas;
  if (sonido) {
    c.ultimo_sonido.store(total, std::memory_order_relaxed);
    c.con_sonido.store(true, std::memory_order_relaxed);
  }
}

}  // namespace fuentes::captura
