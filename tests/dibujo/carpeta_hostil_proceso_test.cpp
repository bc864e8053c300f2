// kesp-dibujo on folders crafted to hurt it: absurd times, a huge sparse journal, chunks full of
// blocks no recorder writes, and a canal.json copied from another recording. Each run has a time
// limit and its peak memory measured: the picture must come out, with notes, in a small memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "apoyo/grabacion.h"
#include "apoyo/linea.h"
#include "diario/diario.h"
#include "webm/flujo.h"

namespace {

using namespace apoyo;
namespace fs = std::filesystem;

const std::string kDibujo = std::string(KESP_BIN_DIR) + "/kesp-dibujo";

// kesp-dibujo under a time limit, its peak resident memory (KiB) on the last line of the output.
struct Medida {
  Salida salida;
  std::string svg;
  long pico_kib = 0;
};

Medida dibujar(const std::string& carpeta, const std::string& temporal, int segundos = 60) {
  const std::string svg = temporal + "/dibujo.svg";
  const std::string py =
      "import resource, subprocess, sys\n"
      "r = subprocess.run(sys.argv[1:])\n"
      "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
      "sys.exit(r.returncode)\n";
  Medida m;
  m.salida = ejecutar({"python3", "-c", py, "timeout", "-s", "KILL", std::to_string(segundos), kDibujo, carpeta,
                       "-o", svg});
  const auto fin = m.salida.salida.find_last_not_of('\n');
  const auto inicio = m.salida.salida.find_last_of('\n', fin);
  if (fin != std::string::npos) m.pico_kib = std::atol(m.salida.salida.substr(inicio == std::string::npos ? 0 : inicio + 1).c_str());
  if (m.salida.estado == 0) m.svg = leer_archivo(svg);
  return m;
}

void escribir(const fs::path& ruta, const std::string& bytes) {
  fs::create_directories(ruta.parent_path());
  std::ofstream(ruta, std::ios::binary) << bytes;
}

std::string texto(const webm::Bytes& b) { return {b.begin(), b.end()}; }

// A cluster of `n` empty SimpleBlocks (2 bytes each: the ID and a size of 0).
std::string cluster_vacio(std::uint64_t ms, std::size_t n) {
  webm::Bytes bloques;
  for (std::size_t i = 0; i < n; ++i) bloques.insert(bloques.end(), {0xA3, 0x80});
  return texto(webm::cluster(ms, bloques));
}

// One real 20 ms packet's chunk: the stream header and one cluster of 50 blocks of a tiny packet.
std::string trozo_corto() {
  webm::Bytes bloques;
  const std::uint8_t paquete[] = {0xF8, 0xFF, 0xFE};  // a silent Opus frame
  for (std::uint32_t i = 0; i < 50; ++i) webm::anadir_bloque(bloques, i, paquete);
  return texto(webm::cabecera_de_flujo(7, 312)) + texto(webm::cluster(0, bloques));
}

diario::Diario diario_de_prueba() {
  diario::Diario d;
  d.meeting_id = "hostil";
  d.inicio_ms = d.ultima_senal_ms = 1'800'000'000'000;
  d.indice = 1;
  d.tramas = d.tramas_de_la_parte = 50;
  return d;
}

constexpr std::uint64_t kMaximo = UINT64_MAX;

TEST(DibujoHostil, TiemposImposiblesNoCuelganElEjeYSeAnotan) {
  struct Caso {
    std::string nombre;
    std::function<void(diario::Diario&)> diario;
    std::string trozo;  // name of the one chunk
  };
  const std::vector<Caso> casos = {
      {"hueco eterno", [](diario::Diario& d) { d.huecos.push_back({"h", 1000, kMaximo, "paron"}); }, "0-1800000000000.webm"},
      {"hueco al final", [](diario::Diario& d) { d.huecos.push_back({"h", kMaximo, kMaximo - 5, "x"}); }, "0-1800000000000.webm"},
      {"inicio imposible", [](diario::Diario& d) { d.inicio_ms = kMaximo; }, "0-1800000000000.webm"},
      {"nombre imposible", [](diario::Diario&) {}, "0-18446744073709551615.webm"},
      {"hueco antes de un nombre imposible",
       [](diario::Diario& d) { d.huecos.push_back({"h", 0, kMaximo - 1, "x"}); }, "0-18446744073709551615.webm"},
  };
  for (const Caso& c : casos) {
    CarpetaTemporal tmp, salida;
    auto d = diario_de_prueba();
    c.diario(d);
    ASSERT_TRUE(d.guardar(tmp.ruta));
    escribir(fs::path(tmp.ruta) / "p1" / c.trozo, trozo_corto());
    const Medida m = dibujar(tmp.ruta, salida.ruta, 30);
    ASSERT_EQ(m.salida.estado, 0) << c.nombre << ": " << m.salida.error;
    EXPECT_TRUE(contiene(m.svg, "es imposible (más allá del año 9999)")) << c.nombre;
    EXPECT_LT(m.pico_kib, 64 * 1024) << c.nombre;
    EXPECT_LT(m.svg.size(), 1u << 20) << c.nombre;
  }
}

TEST(DibujoHostil, UnDiarioEnormeNiEnlazadoSeLee) {
  CarpetaTemporal tmp, salida, fuera;
  escribir(fs::path(tmp.ruta) / "p1/0-1800000000000.webm", trozo_corto());
  {  // 100 GB, all of it a hole
    std::ofstream(tmp.ruta + "/captura.json");
    ASSERT_EQ(::truncate((tmp.ruta + "/captura.json").c_str(), 100'000'000'000), 0);
  }
  const Medida m = dibujar(tmp.ruta, salida.ruta, 30);
  ASSERT_EQ(m.salida.estado, 0) << m.salida.error;
  EXPECT_TRUE(contiene(m.svg, "captura.json tiene más de 1024 KiB")) << m.svg.substr(m.svg.size() - 2000);
  EXPECT_LT(m.pico_kib, 64 * 1024);

  // A link to a journal elsewhere is not followed.
  ASSERT_TRUE(diario_de_prueba().guardar(fuera.ruta));
  fs::remove(tmp.ruta + "/captura.json");
  fs::create_symlink(fuera.ruta + "/captura.json", tmp.ruta + "/captura.json");
  const Medida e = dibujar(tmp.ruta, salida.ruta, 30);
  ASSERT_EQ(e.salida.estado, 0) << e.salida.error;
  EXPECT_TRUE(contiene(e.svg, "captura.json no es un archivo normal")) << e.svg.substr(e.svg.size() - 2000);
  EXPECT_FALSE(contiene(e.svg, "hostil"));
}

// Chunks of blocks no recorder writes: tens of millions of 2-byte "frames" in clusters of 50,
// one giant cluster, a sparse chunk of 100 GB; three parts read side by side.
TEST(DibujoHostil, TrozosMonstruososCabenEnPocaMemoria) {
  CarpetaTemporal tmp, salida;
  ASSERT_TRUE(diario_de_prueba().guardar(tmp.ruta));
  std::string muchos = texto(webm::cabecera_de_flujo(7, 312));
  const std::string cincuenta = cluster_vacio(0, 50);
  while (muchos.size() < (24u << 20)) muchos += cincuenta;
  escribir(fs::path(tmp.ruta) / "p1/0-1800000000000.webm", muchos);
  escribir(fs::path(tmp.ruta) / "p2/0-1800000100000.webm", texto(webm::cabecera_de_flujo(7, 312)) + cluster_vacio(0, 4'000'000));
  escribir(fs::path(tmp.ruta) / "p3/0-1800000200000.webm", muchos);
  {
    const std::string disperso = tmp.ruta + "/p3/1-1800000300000.webm";
    escribir(disperso, cincuenta);
    ASSERT_EQ(::truncate(disperso.c_str(), 100'000'000'000), 0);
  }
  const Medida m = dibujar(tmp.ruta, salida.ruta, 120);
  ASSERT_EQ(m.salida.estado, 0) << m.salida.error;
  std::cerr << "pico de memoria: " << m.pico_kib << " KiB\n";
  EXPECT_LT(m.pico_kib, 64 * 1024);
  EXPECT_TRUE(contiene(m.svg, "p1/0-1800000000000.webm: más de 90550 tramas")) << m.svg.substr(m.svg.size() - 3000);
  EXPECT_TRUE(contiene(m.svg, "p2/0-1800000100000.webm: un cluster de")) << m.svg.substr(m.svg.size() - 3000);
  EXPECT_TRUE(contiene(m.svg, "p3/1-1800000300000.webm: demasiado grande")) << m.svg.substr(m.svg.size() - 3000);
}

// canal.json copied from a folder that a live recorder is recording: the process it names is a
// recorder of this user, but not of this folder.
TEST(DibujoHostil, UnCanalJsonDeOtraCarpetaNoLaHaceEnCurso) {
  Grabacion g;
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  CarpetaTemporal otra, salida;
  auto d = diario_de_prueba();
  ASSERT_TRUE(d.guardar(otra.ruta));
  escribir(fs::path(otra.ruta) / "p1/0-1800000000000.webm", trozo_corto());
  fs::copy_file(g.carpeta + "/canal.json", otra.ruta + "/canal.json");
  const Medida m = dibujar(otra.ruta, salida.ruta, 30);
  ASSERT_EQ(m.salida.estado, 0) << m.salida.error;
  EXPECT_FALSE(contiene(m.svg, "grabando ahora")) << m.svg.substr(0, 1500);
  EXPECT_TRUE(contiene(m.svg, "grabación interrumpida")) << m.svg.substr(m.svg.size() - 2000);
  // The folder it does record is still drawn live.
  const Medida propia = dibujar(g.carpeta, salida.ruta, 30);
  ASSERT_EQ(propia.salida.estado, 0) << propia.salida.error;
  EXPECT_TRUE(contiene(propia.svg, fmt::format("grabando ahora (pid {})", g.hijo.pid))) << propia.svg.substr(0, 1500);
  ASSERT_TRUE(parar(g, c));
}

}  // namespace
