#include "mezclador/entrada.h"

#include <algorithm>

namespace mezclador {

std::size_t Entrada::capacidad() const {
  return std::max<std::size_t>(frecuencia.load(std::memory_order_relaxed), 1) * kSegundos;
}

void Entrada::abrir(std::uint32_t f) {
  cola.abrir(std::max<std::size_t>(f, 1) * kSegundos);
  frecuencia.store(f, std::memory_order_relaxed);
  // Release: whoever sees the new generation also sees the new rate, and the queue emptied.
  generacion.fetch_add(1, std::memory_order_release);
  estado.store(kCapturando, std::memory_order_relaxed);
}

void Entrada::empujar(std::span<const float> muestras) {
  // Relaxed: a count read on its own, never to find samples.
  empujadas.fetch_add(muestras.size(), std::memory_order_relaxed);
  cola.empujar(muestras);
}

}  // namespace mezclador
