// The writer's costs: one frame through `agregar_trama` (on a memory file system, so the
// drive's sync is left out; and on the real disk beside it for the ratio), and "sellar" as a
// process on the folder of a 2-hour recording whose open chunk holds 499 frames.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "escritor/escritor.h"
#include "webm/flujo.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path carpeta_nueva(const fs::path& base, std::string_view nombre) {
  const fs::path c = base / fmt::format("kesp-bench-{}-{}", nombre, ::getpid());
  fs::remove_all(c);
  fs::create_directories(c);
  return c;
}

diario::Diario diario_nuevo() {
  diario::Diario d;
  d.meeting_id = "bench";
  return d;
}

void agregar_trama(benchmark::State& estado, const fs::path& base) {
  const fs::path carpeta = carpeta_nueva(base, "agregar");
  std::ofstream(carpeta / escritor::kReserva);  // no 64 MiB reserve: not what is measured
  auto e = escritor::Escritor::crear(carpeta, diario_nuevo(), 312);
  if (!e) {
    estado.SkipWithError(e.error().mensaje.c_str());
    return;
  }
  std::vector<std::uint8_t> paquete(120, 0x5A);
  std::uint64_t t = 1;
  for (auto _ : estado) {
    auto r = e->agregar_trama(paquete, t++);
    benchmark::DoNotOptimize(r);
  }
  estado.SetItemsProcessed(estado.iterations());
  fs::remove_all(carpeta);
}

void BM_AgregarTrama_Tmpfs(benchmark::State& estado) { agregar_trama(estado, "/dev/shm"); }
void BM_AgregarTrama_Disco(benchmark::State& estado) { agregar_trama(estado, fs::temp_directory_path()); }
BENCHMARK(BM_AgregarTrama_Tmpfs)->Unit(benchmark::kMicrosecond)->MinTime(3);
BENCHMARK(BM_AgregarTrama_Disco)->Unit(benchmark::kMicrosecond)->MinTime(3);

// 720 sealed chunks of 10 s in part 1 and the open chunk "720-…" with 499 frames.
struct DosHoras {
  fs::path carpeta;
  fs::path parte = carpeta / "p1" / "720-7200000.webm.part";
  std::string parte_bytes;
  std::string diario;

  explicit DosHoras(const fs::path& base) : carpeta(carpeta_nueva(base, "sellar")) {
    diario::Diario d = diario_nuevo();
    d.indice = 720;
    d.tramas_de_la_parte = d.tramas = 720 * 500;
    diario = d.texto();
    std::vector<std::uint8_t> paquete(120, 0x5A);
    webm::Bytes trozo;
    for (std::uint32_t c = 0; c < 10; ++c) {
      webm::Bytes bloques;
      const std::uint32_t n = c < 9 ? 50 : 49;
      for (std::uint32_t i = 0; i < n; ++i) webm::anadir_bloque(bloques, i, paquete);
      const webm::Bytes cl = webm::cluster((720 * 500 + c * 50) * 20, bloques);
      trozo.insert(trozo.end(), cl.begin(), cl.end());
    }
    fs::create_directories(carpeta / "p1");
    const std::string sellado(63000, 'x');
    for (int i = 0; i < 720; ++i) std::ofstream(carpeta / "p1" / fmt::format("{}-{}.webm", i, i * 10000)) << sellado;
    parte_bytes.assign(trozo.begin(), trozo.end());
  }
  ~DosHoras() { fs::remove_all(carpeta); }

  void restaurar() const {
    fs::remove(carpeta / "p1" / "720-7200000.webm");
    std::ofstream(parte, std::ios::binary) << parte_bytes;
    std::ofstream(carpeta / "captura.json", std::ios::binary) << diario;
  }
};

// Runs the program with these arguments, standard output discarded; the wall time in seconds,
// or a negative value when it did not end with status 0.
double correr(std::vector<const char*> argv) {
  argv.insert(argv.begin(), KESP_BINARIO);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 1, "/dev/null", O_WRONLY, 0);
  const auto inicio = std::chrono::steady_clock::now();
  pid_t pid;
  const int e = posix_spawn(&pid, argv[0], &acciones, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&acciones);
  if (e != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  const auto fin = std::chrono::steady_clock::now();
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return std::chrono::duration<double>(fin - inicio).count();
}

void sellar_proceso(benchmark::State& estado, const fs::path& base) {
  DosHoras dh(base);
  const std::string carpeta = dh.carpeta;
  for (auto _ : estado) {
    dh.restaurar();
    const double s = correr({"sellar", "--carpeta", carpeta.c_str()});
    if (s < 0) {
      estado.SkipWithError("sellar no terminó con estado 0");
      break;
    }
    estado.SetIterationTime(s);
  }
  if (!fs::exists(dh.carpeta / "p1" / "720-7200000.webm")) estado.SkipWithError("el trozo no quedó sellado");
}

// What starting any process of the program costs on this machine, for the ratio.
void BM_ProcesoVersion(benchmark::State& estado) {
  for (auto _ : estado) estado.SetIterationTime(correr({"--version"}));
}
BENCHMARK(BM_ProcesoVersion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// On the real disk the seal's three full syncs (journal file, its folder, the rename's folder)
// dominate; on tmpfs the rest of the work shows.
void BM_SellarProceso_Disco(benchmark::State& estado) { sellar_proceso(estado, fs::temp_directory_path()); }
void BM_SellarProceso_Tmpfs(benchmark::State& estado) { sellar_proceso(estado, "/dev/shm"); }
BENCHMARK(BM_SellarProceso_Disco)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SellarProceso_Tmpfs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
