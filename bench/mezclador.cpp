// The mixer's hot path: one 20 ms frame read from a 44100 Hz input (and the pushes that feed it),
// the producer's push of one 10 ms block against the input's former form behind a mutex, the
// resident memory of many inputs, and the resampler alone, from 44100 Hz and from 48000 Hz.
#include <benchmark/benchmark.h>

#include <array>
#include <bit>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <unistd.h>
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

// The former input, for comparison only: a mutex that the producer and the engine both take, and a
// circle of reserved storage with the same vectorised test of finite samples.
struct ConCerrojo {
  std::mutex cerrojo;
  std::vector<float> datos = std::vector<float>(220500);
  std::size_t inicio = 0, largo = 0;

  static float finita(float x) {
    const auto b = std::bit_cast<std::uint32_t>(x);
    return std::bit_cast<float>((b & 0x7f800000u) == 0x7f800000u ? 0u : b);
  }
  void empujar(std::span<const float> m) {
    std::lock_guard l(cerrojo);
    std::size_t fin = (inicio + largo) % datos.size();
    const std::size_t primera = std::min(m.size(), datos.size() - fin);
    for (std::size_t i = 0; i < primera; ++i) datos[fin + i] = finita(m[i]);
    for (std::size_t i = primera; i < m.size(); ++i) datos[i - primera] = finita(m[i]);
    largo += m.size();
  }
  void descartar(std::size_t n) {
    std::lock_guard l(cerrojo);
    inicio = (inicio + n) % datos.size();
    largo -= n;
  }
};

// The producer's cost for one 10 ms block at 44100 Hz, the engine taking it away (an O(1) drop).
void BM_EmpujarBloque10ms(benchmark::State& state) {
  auto entrada = mezclador::Entrada::nueva();
  entrada->abrir(44100);
  const auto bloque = seno(441);
  for (auto _ : state) {
    entrada->empujar(bloque);
    entrada->descartar(441);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EmpujarBloque10ms);

void BM_EmpujarBloque10msConCerrojo(benchmark::State& state) {
  ConCerrojo entrada;
  const auto bloque = seno(441);
  for (auto _ : state) {
    entrada.empujar(bloque);
    entrada.descartar(441);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EmpujarBloque10msConCerrojo);

// Resident memory of 34 inputs at 48000 Hz after a minute of audio each, 100 ms kept, as in a
// recording whose engine keeps up: counter "kib_por_entrada" (Linux only: read from /proc).
long residente_kib() {
  std::ifstream f("/proc/self/statm");
  long paginas = 0, residentes = 0;
  if (!(f >> paginas >> residentes)) return 0;
  return residentes * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_Residente34Entradas(benchmark::State& state) {
  const auto bloque = seno(480);
  std::vector<float> trama(960);
  for (auto _ : state) {
    const long antes = residente_kib();
    std::vector<std::shared_ptr<mezclador::Entrada>> entradas;
    for (int i = 0; i < 34; ++i) {
      entradas.push_back(mezclador::Entrada::nueva());
      entradas.back()->abrir(48000);
      entradas.back()->empujar(seno(4800));
    }
    for (int paso = 0; paso < 3000; ++paso) {  // 60 s: two 10 ms blocks in, one 20 ms frame out
      for (auto& e : entradas) {
        e->empujar(bloque);
        e->empujar(bloque);
        e->sacar(trama);
      }
    }
    state.counters["kib_por_entrada"] = double(residente_kib() - antes) / 34;
  }
}
BENCHMARK(BM_Residente34Entradas)->Iterations(1)->Unit(benchmark::kMillisecond);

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
