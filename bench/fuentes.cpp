// The simulated source's cost per second of audio: 100 passes of 10 ms each, code generated and
// pushed into its input, for each channel's code. And a device callback's work: 12.5 ms of
// interleaved float (what a sound server hands over) mixed down to mono and pushed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "fuentes/contexto.h"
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

void BM_AlLlegar(benchmark::State& state) {
  const auto canales = static_cast<std::uint32_t>(state.range(0));
  constexpr std::size_t kTramas = 600;  // 12.5 ms at 48 kHz
  std::vector<float> datos(kTramas * canales);
  for (std::size_t i = 0; i < datos.size(); ++i) datos[i] = 0.25f * std::sin(0.05f * static_cast<float>(i));
  auto entrada = mezclador::Entrada::nueva();
  entrada->abrir(48000);
  fuentes::captura::Contexto c(entrada);
  const fuentes::captura::Bufer b{datos.data(), canales, static_cast<std::uint32_t>(datos.size() * 4)};
  for (auto _ : state) {
    fuentes::captura::al_llegar(c, std::span(&b, 1));
    if (entrada->pendientes() > 48000) entrada->vaciar();
  }
  state.SetItemsProcessed(state.iterations() * kTramas);
}
BENCHMARK(BM_AlLlegar)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
