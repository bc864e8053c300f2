#include "mezclador/entrada.h"

#include <algorithm>

namespace mezclador {

std::size_t Entrada::capacidad() const {
  return std::max<std::size_t>(frecuencia.load(std::memory_order_relaxed), 1) * kSegundos;
}

void Entrada::abrir(std::uint32_t f) {
  {
    std::lock_guard l(cerrojo);
    anillo.vaciar();
  }
  frecuencia.store(f, std::memory_order_relaxed);
  // Release: whoever sees the new generation also sees the new rate.
  generacion.fetch_add(1, std::memory_order_release);
  estado.store(kCapturando, std::memory_order_relaxed);
}

void Entrada::empujar(std::span<const float> muestras) {
  empujadas.fetch_add(muestras.size(), std::memory_order_relaxed);
  const std::size_t cap = capacidad();
  if (muestras.size() > cap) muestras = muestras.last(cap);
  std::lock_guard l(cerrojo);
  // Dropping the oldest before appending gives the same ring as appending and then trimming,
  // and keeps the storage from ever growing past the capacity.
  if (anillo.size() + muestras.size() > cap) anillo.descartar(anillo.size() + muestras.size() - cap);
  anillo.empujar(muestras, cap);
}

std::size_t Entrada::pendientes() const {
  std::lock_guard l(cerrojo);
  return anillo.size();
}

void Entrada::reservar() {
  const std::size_t cap = capacidad();
  std::lock_guard l(cerrojo);
  anillo.reservar(cap);
}

void Entrada::vaciar() {
  std::lock_guard l(cerrojo);
  anillo.vaciar();
}

}  // namespace mezclador
