#include "fuentes/emisor.h"

#include <algorithm>
#include <cmath>

#include "codigo/palabra.h"

namespace fuentes {

Emisor::Emisor(bool sistema, std::uint64_t desfase_ms, double ppm) : factor(1.0 + ppm * 1e-6) {
  codigo.sistema = sistema;
  // 48000 × desfase / 1000, without overflowing for any u64.
  codigo.n = desfase_ms / 1000 * codigo::kFrecuencia + desfase_ms % 1000 * (codigo::kFrecuencia / 1000);
}

std::uint64_t Emisor::debido(std::chrono::nanoseconds t) const {
  const double segundos = static_cast<double>(std::max<std::int64_t>(t.count(), 0)) / 1e9;
  const double v = std::floor(segundos * codigo::kFrecuencia * factor);
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

void Emisor::pasar(std::chrono::nanoseconds t, std::uint64_t cortar_hasta_ms, mezclador::Entrada& entrada,
                   const std::atomic<bool>* parar) {
  const std::uint64_t hasta = debido(t);
  const auto t_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(t.count(), 0) / 1'000'000);
  const bool corte = t_ms < cortar_hasta_ms;
  if (corte && !cortado) entrada.estado.store(mezclador::kReconectando, std::memory_order_relaxed);
  if (!corte && cortado) entrada.abrir(codigo::kFrecuencia);  // a new stream, like a device found again
  cortado = corte;
  while (hasta > producido) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(hasta - producido, codigo::kFrecuencia));
    bufer.assign(n, 0.0f);  // keeps its capacity: no allocation after the first full second
    codigo.generar(bufer);
    // During a cut the samples are thrown away, so the code is at the right second afterwards.
    if (!corte) entrada.empujar(bufer);
    producido += n;
    if (parar && parar->load(std::memory_order_relaxed)) return;
  }
}

}  // namespace fuentes
