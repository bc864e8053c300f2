// The simulated source's cost per second of audio: 100 passes of 10 ms each, code generated and
// pushed into its input, for each channel's code.
#include <benchmark/benchmark.h>

#include <chrono>

#include "fuentes/emisor.h"

namespace {

void BM_SimuladaUnSegundo(benchmark::State& state) {
  const bool sistema = state.range(0) != 0;
  fuentes::Emisor emisor(sistema, 0, 100);
  mezclador::Entrada entrada;
  entrada.abrir(48000);
  std::chrono::milliseconds t{0};
  for (auto _ : state) {
    for (int paso = 0; paso < 100; ++paso) {
      t += std::chrono::milliseconds(10);
      emisor.pasar(t, 0, entrada);
    }
    entrada.vaciar();
  }
  state.SetLabel(sistema ? "sistema" : "micro");
}
BENCHMARK(BM_SimuladaUnSegundo)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
