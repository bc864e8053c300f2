// The picture of a 2-hour recording (kesp-dibujo: every chunk read and every packet decoded for
// the level envelope, then the SVG) against ffmpeg decoding the same parts to PCM, both as
// processes on the same folder in one run. The ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "diario/diario.h"
#include "dibujo/plano.h"
#include "opus/codificador.h"
#include "webm/flujo.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kPartes = 4;            // a rotation every 30 minutes
constexpr std::uint32_t kTrozosPorParte = 180;  // of 10 s
constexpr std::uint64_t kInicioMs = 1'800'000'000'000;
constexpr std::uint64_t kPausaMs = 60'000;      // between parts

const std::string kDibujo = (fs::path(KESP_BINARIO).parent_path() / "kesp-dibujo").string();

// 10 s of speech-like sound (tone bursts of changing loudness and pitch, short silences) encoded
// by our encoder: 500 packets, played over and over.
std::vector<std::vector<std::uint8_t>> paquetes() {
  auto c = opus::Codificador::nuevo();
  if (!c) throw std::runtime_error(c.error());
  std::vector<std::vector<std::uint8_t>> r;
  std::array<float, opus::kMuestrasPorTrama> muestras{};
  std::array<std::uint8_t, opus::kPaqueteMaximo> paquete{};
  std::uint32_t semilla = 1;
  for (int t = 0; t < 500; ++t) {
    const double volumen = (t / 5) % 7 == 0 ? 0.0 : 0.05 + 0.4 * std::fabs(std::sin(t * 0.13));
    const double hz = 180.0 + 90.0 * std::sin(t * 0.05);
    for (int i = 0; i < opus::kMuestrasPorTrama; ++i) {
      semilla = semilla * 1664525u + 1013904223u;
      const double n = (static_cast<double>(semilla >> 8) / 16777216.0 - 0.5) * 0.02;
      const double s = (t * opus::kMuestrasPorTrama + i) / 48000.0;
      muestras[static_cast<std::size_t>(i)] = static_cast<float>(volumen * std::sin(2 * M_PI * hz * s) + n);
    }
    const int n = c->codificar(muestras, paquete);
    if (n < 0) throw std::runtime_error("opus_encode_float");
    r.emplace_back(paquete.begin(), paquete.begin() + n);
  }
  return r;
}

// A sealed 2-hour recording in 4 parts of 180 chunks, written with the writer's own WebM pieces.
struct DosHoras {
  fs::path carpeta;
  std::vector<std::vector<std::string>> trozos;  // per part, in order

  DosHoras() : carpeta(fs::temp_directory_path() / fmt::format("kesp-bench-dibujo-{}", ::getpid())) {
    fs::remove_all(carpeta);
    const auto ps = paquetes();
    diario::Diario d;
    d.meeting_id = "bench-2h";
    d.estado = diario::Estado::Sealed;
    d.inicio_ms = d.ultima_senal_ms = kInicioMs;
    std::uint64_t tramas = 0;
    for (std::uint32_t p = 1; p <= kPartes; ++p) {
      const fs::path dir = carpeta / fmt::format("p{}", p);
      fs::create_directories(dir);
      trozos.emplace_back();
      const std::uint64_t inicio = kInicioMs + (p - 1) * (kTrozosPorParte * 10'000 + kPausaMs);
      for (std::uint32_t i = 0; i < kTrozosPorParte; ++i) {
        webm::Bytes b = i == 0 ? webm::cabecera_de_flujo(p, opus::kPreskipPorOmision) : webm::Bytes{};
        for (std::uint32_t c = 0; c < 10; ++c) {
          webm::Bytes bloques;
          for (std::uint32_t k = 0; k < 50; ++k) webm::anadir_bloque(bloques, k, ps[(c * 50 + k) % ps.size()]);
          const webm::Bytes cl = webm::cluster((i * 500 + c * 50) * 20, bloques);
          b.insert(b.end(), cl.begin(), cl.end());
        }
        const fs::path f = dir / fmt::format("{}-{}.webm", i, inicio + i * 10'000);
        std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                 static_cast<std::streamsize>(b.size()));
        trozos.back().push_back(f.string());
        tramas += 500;
      }
      if (p > 1) d.huecos.push_back({fmt::format("hueco-{}", p), tramas * 20 - kTrozosPorParte * 10'000, 4'000, "paron"});
    }
    d.parte = kPartes;
    d.indice = kTrozosPorParte;
    d.tramas_de_la_parte = kTrozosPorParte * 500;
    d.tramas = tramas;
    if (!d.guardar(carpeta)) throw std::runtime_error("captura.json");
  }
  ~DosHoras() { fs::remove_all(carpeta); }
};

const DosHoras& dos_horas() {
  static const DosHoras d;
  return d;
}

// Runs argv (argv[0] searched on PATH), standard output and error discarded; the wall time in
// seconds, or a negative value when it did not end with status 0.
double correr(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&acciones, 2, "/dev/null", O_WRONLY, 0);
  const auto inicio = std::chrono::steady_clock::now();
  pid_t pid;
  const int e = posix_spawnp(&pid, argv[0], &acciones, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  if (e != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  const auto fin = std::chrono::steady_clock::now();
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return std::chrono::duration<double>(fin - inicio).count();
}

double dibujo_s = 0, ffmpeg_s = 0;  // mean per run, for the ratio

void BM_Dibujo2Horas(benchmark::State& estado) {
  const auto& d = dos_horas();
  double total = 0;
  for (auto _ : estado) {
    const double s = correr({kDibujo, d.carpeta.string(), "-o", "/dev/null"});
    if (s < 0) {
      estado.SkipWithError("kesp-dibujo no terminó con estado 0");
      return;
    }
    estado.SetIterationTime(s);
    total += s;
  }
  dibujo_s = total / static_cast<double>(estado.iterations());
}

// Each part as one stream (its chunks concatenated in order), decoded to 48 kHz float PCM.
void BM_Ffmpeg2HorasAPcm(benchmark::State& estado) {
  const auto& d = dos_horas();
  double total = 0;
  for (auto _ : estado) {
    double s = 0;
    for (const auto& parte : d.trozos) {
      std::string concat = "concat:";
      for (const auto& t : parte) concat += (concat.size() > 7 ? "|" : "") + t;
      const double e = correr({"ffmpeg", "-nostdin", "-v", "error", "-i", concat, "-f", "f32le", "-ac", "1", "-ar",
                               "48000", "-y", "/dev/null"});
      if (e < 0) {
        estado.SkipWithError("ffmpeg no terminó con estado 0");
        return;
      }
      s += e;
    }
    estado.SetIterationTime(s);
    total += s;
  }
  ffmpeg_s = total / static_cast<double>(estado.iterations());
}

// Placing n gaps inside one chunk of 10·n frames and giving every frame its wall clock, as the
// picture does: the fitted complexity must come out linear (a hostile journal may hold many gaps).
void BM_PlanoHuecos(benchmark::State& estado) {
  const auto n = static_cast<std::uint64_t>(estado.range(0));
  dibujo::Grabacion g;
  g.diario.emplace();
  for (std::uint64_t h = n; h-- > 0;) g.diario->huecos.push_back({"h", h * 200 + 10, 20, "paron"});  // newest first
  dibujo::Trozo t;
  t.tramas = 10 * n;
  g.partes.push_back({1, {t}});
  for (auto _ : estado) {
    const dibujo::Plano plano(g);
    dibujo::Plano::Reloj reloj{plano, 0};
    std::uint64_t suma = 0;
    for (std::uint64_t trama = 0; trama < t.tramas; ++trama) suma += reloj.en(trama * 20);
    benchmark::DoNotOptimize(suma);
  }
  estado.SetComplexityN(static_cast<std::int64_t>(n));
}

BENCHMARK(BM_PlanoHuecos)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();
BENCHMARK(BM_Dibujo2Horas)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Ffmpeg2HorasAPcm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (dibujo_s > 0 && ffmpeg_s > 0)
    fmt::print("kesp-dibujo / ffmpeg a PCM, 2 h de audio: {:.0f} ms / {:.0f} ms = {:.2f}\n", dibujo_s * 1000,
               ffmpeg_s * 1000, dibujo_s / ffmpeg_s);
  return 0;
}
