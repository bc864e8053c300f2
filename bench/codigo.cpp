// "codigo" as a process on one hour of the two sources' mix (generated here, about 690 MB),
// reported as a multiple of real time. The reader runs on one thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "codigo/lector.h"
#include "fuentes/generador.h"

// Measures how much faster than real time the tone reader gets through one hour of mixed audio, in
// two ways. The first benchmark writes the mix to a temporary file, spawns the program on it and
// times the child until it exits. The second builds the same kind of mix in a vector and calls the
// reader directly, so process start and file access stay out of its figure.
extern char** environ;

namespace {

constexpr std::size_t kSegundos = 3600;

// Writes the hour second by second: microphone + 0.8 × computer audio.
std::string escribir_hora() {
  const std::string ruta = (std::filesystem::temp_directory_path() / "kesp-bench-codigo.f32").string();
  std::FILE* f = std::fopen(ruta.c_str(), "wbe");
  if (!f) return {};
  fuentes::Generador micro{false, 0, 0.0}, sistema{true, 0, 0.0};
  std::vector<float> a(48000), b(48000);
  // One second per pass keeps just two 48000-sample buffers in memory; the file ends up at 3600 ×
  // 48000 × 4 = 691,200,000 bytes.
  for (std::size_t s = 0; s < kSegundos; ++s) {
    micro.generar(a);
    sistema.generar(b);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += 0.8f * b[i];
    std::fwrite(a.data(), sizeof(float), a.size(), f);
  }
  std::fclose(f);
  return ruta;
}

// User plus system seconds summed over children already waited for; a running child adds nothing,
// so callers take a difference across `waitpid`.
double cpu_de_hijos() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void BM_CodigoUnaHora(benchmark::State& state) {
  const std::string ruta = escribir_hora();
  if (ruta.empty()) {
    state.SkipWithError("no se pudo escribir el fichero de prueba");
    return;
  }
  std::string programa = KESP_BINARIO, orden = "codigo", opcion = "--carpeta", valor = ruta;
  char* argv[] = {programa.data(), orden.data(), opcion.data(), valor.data(), nullptr};
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 1, "/dev/null", O_WRONLY, 0);
  double segundos = 0, cpu = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_de_hijos();
    const auto t0 = std::chrono::steady_clock::now();
    pid_t hijo = 0;
    if (posix_spawn(&hijo, programa.c_str(), &acciones, nullptr, argv, environ) != 0) {
      state.SkipWithError("no se pudo lanzar el programa");
      break;
    }
    int estado = 0;
    // Reaping the child is what adds its usage to the total read just below.
    waitpid(hijo, &estado, 0);
    segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpu_de_hijos() - cpu0;
    if (!WIFEXITED(estado) || WEXITSTATUS(estado) != 0) state.SkipWithError("codigo falló");
    state.SetIterationTime(segundos);
  }
  posix_spawn_file_actions_destroy(&acciones);
  std::filesystem::remove(ruta);
  state.counters["veces_tiempo_real"] = double(kSegundos) / segundos;
  state.counters["cpu_s"] = cpu;
}
// A single iteration matters to the counters: `segundos` and `cpu` are overwritten on each pass,
// not summed.
BENCHMARK(BM_CodigoUnaHora)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The reader alone on the same hour held in memory: the process above adds the reading of the
// file into memory.
void BM_LectorUnaHoraEnMemoria(benchmark::State& state) {
  std::vector<float> hora(kSegundos * 48000);
  fuentes::Generador micro{false, 0, 0.0}, sistema{true, 0, 0.0};
  micro.generar(hora);
  std::vector<float> b(48000);
  for (std::size_t s = 0; s < kSegundos; ++s) {
    sistema.generar(b);
    for (std::size_t i = 0; i < b.size(); ++i) hora[s * 48000 + i] += 0.8f * b[i];
  }
  for (auto _ : state) {
    // Both passes scan the same mix, each for its own channel's tones, and each must find one
    // reading per second.
    const auto m = codigo::lecturas(std::span<const float>(hora), false);
    const auto s = codigo::lecturas(std::span<const float>(hora), true);
    if (m.size() != kSegundos || s.size() != kSegundos) state.SkipWithError("faltan lecturas");
  }
  // The rate divides by the measured CPU time: one iteration taking 12 s gives 3600 / 12 = 300.
  state.counters["veces_tiempo_real"] =
      benchmark::Counter(double(kSegundos) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LectorUnaHoraEnMemoria)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
