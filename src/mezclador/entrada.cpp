#include "mezclador/entrada.h"

#include <algorithm>
#include <chrono>

namespace mezclador {

std::size_t Entrada::capacidad() const {
  return std::max<std::size_t>(frecuencia.load(std::memory_order_relaxed), 1) * kSegundos;
}

namespace {
// A push that comes less than half its own length after the one before, or within 1 ms, is
// part of the same delivery: a server's blocks handed over in one turn of its connection come
// microseconds apart, while a device's periods, however short, come as long apart as they last.
constexpr std::int64_t kMismaEntregaNs = 1'000'000;
}  // namespace

void Entrada::abrir(std::uint32_t f) {
  cola.abrir(std::max<std::size_t>(f, 1) * kSegundos);
  ultima_ns_ = 0;
  entrega_ = 0;
  llegada_ns.store(0, std::memory_order_relaxed);
  entrega.store(0, std::memory_order_relaxed);
  frecuencia.store(f, std::memory_order_relaxed);
  // Release: whoever sees the new generation also sees the new rate, and the queue emptied.
  generacion.fetch_add(1, std::memory_order_release);
  estado.store(kCapturando, std::memory_order_relaxed);
}

void Entrada::empujar(std::span<const float> muestras) { empujar(muestras, std::chrono::steady_clock::now()); }

void Entrada::empujar(std::span<const float> muestras, std::chrono::steady_clock::time_point llegada) {
  if (muestras.empty()) return;  // nothing arrived: the newest samples are as old as they were
  const std::int64_t ns = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(llegada.time_since_epoch()).count(), 1);
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(muestras.size(), UINT32_MAX));
  const std::int64_t mitad_ns =
      static_cast<std::int64_t>(n) * 500'000'000 / std::max<std::int64_t>(frecuencia.load(std::memory_order_relaxed), 1);
  const bool misma = ultima_ns_ != 0 && ns - ultima_ns_ < std::max(kMismaEntregaNs, mitad_ns);
  entrega_ = misma ? std::min(entrega_, UINT32_MAX - n) + n : n;
  ultima_ns_ = ns;
  // Relaxed: the queue's own release publishes them with the samples.
  entrega.store(entrega_, std::memory_order_relaxed);
  llegada_ns.store(ns, std::memory_order_relaxed);
  // Relaxed: a count read on its own, never to find samples.
  empujadas.fetch_add(muestras.size(), std::memory_order_relaxed);
  cola.empujar(muestras);
}

}  // namespace mezclador
