// The mixer's hot path: one 20 ms frame read from a 44100 Hz input (and the pushes that feed it),
// and the resampler alone, from 44100 Hz and from 48000 Hz.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include "mezclador/canal.h"

namespace {

std::vector<float> seno(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * std::sin(0.1425f * float(i));
  return v;
}

// Two 10 ms pushes of a 44100 Hz producer and one read, as in a recording.
void BM_EmpujarYLeer44100(benchmark::State& state) {
  auto entrada = mezclador::Entrada::nueva();
  entrada->abrir(44100);
  mezclador::Canal canal(entrada);
  const auto bloque = seno(441);
  std::array<float, 960> trama;
  for (int i = 0; i < 20; ++i) entrada->empujar(bloque);
  for (auto _ : state) {
    entrada->empujar(bloque);
    entrada->empujar(bloque);
    benchmark::DoNotOptimize(canal.leer(trama, true));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EmpujarYLeer44100);

// The two pushes alone: subtract from the above to get the read.
void BM_Empujar44100(benchmark::State& state) {
  auto entrada = mezclador::Entrada::nueva();
  entrada->abrir(44100);
  const auto bloque = seno(441);
  std::vector<float> fuera(882);
  for (auto _ : state) {
    entrada->empujar(bloque);
    entrada->empujar(bloque);
    entrada->sacar(fuera);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Empujar44100);

// The read alone: a ring filled ahead, read frame after frame without trimming.
void BM_Leer44100(benchmark::State& state) {
  auto entrada = mezclador::Entrada::nueva();
  entrada->abrir(44100);
  mezclador::Canal canal(entrada);
  const auto lleno = seno(44100 * 4);
  std::array<float, 960> trama;
  for (auto _ : state) {
    if (entrada->pendientes() < 10000) {
      state.PauseTiming();
      entrada->empujar(lleno);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(canal.leer(trama, false));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Leer44100);

void BM_Remuestreador44100(benchmark::State& state) {
  mezclador::Remuestreador r(48000.0 / 44100.0, 1.01);
  const auto entrada = seno(1000);
  std::array<float, 960> trama;
  int i = 0;
  for (auto _ : state) {
    r.pedir_razon(48000.0 / 44100.0 * (++i % 2 ? 1.0005 : 0.9995));
    benchmark::DoNotOptimize(r.procesar(entrada, trama));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Remuestreador44100);

// The common case: an input already at 48000 Hz whose clock runs 100 ppm fast, nudged like the
// above. Most chunks then advance exactly one input frame per output frame; about one in six
// slips by a frame somewhere inside.
void BM_Remuestreador48000(benchmark::State& state) {
  mezclador::Remuestreador r(1.0, 1.01);
  const auto entrada = seno(1000);
  std::array<float, 960> trama;
  int i = 0;
  for (auto _ : state) {
    r.pedir_razon(1.0001 * (++i % 2 ? 1.0005 : 0.9995));
    benchmark::DoNotOptimize(r.procesar(entrada, trama));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Remuestreador48000);

}  // namespace

BENCHMARK_MAIN();
