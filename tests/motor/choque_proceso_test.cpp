// A recording killed with SIGKILL at a random moment: "sellar" recovers it, every chunk decodes,
// and at most the cluster under construction (1 s) and the frame in hand (20 ms) are lost.
// KESP_PRUEBAS_LARGAS=1 runs 30 kills instead of 4; KESP_MUERTES=n runs n (KESP_SEMILLA fixes the seed).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "apoyo/grabacion.h"
#include "apoyo/linea.h"
#include "comun/reloj.h"
#include "disco/modificado.h"

namespace {

using namespace apoyo;

constexpr double kVentanaS = 12.5;  // kills spread over the first chunk's seal and the next one's start
constexpr std::int64_t kPerdidaMaximaMs = 1000 + 20;
// The engine thread may wake a little late on a loaded 2-core machine; frames due but not yet
// produced when the kill lands are lost too.
constexpr std::int64_t kHolguraMs = 80;

bool pruebas_largas() {
  const char* v = std::getenv("KESP_PRUEBAS_LARGAS");
  return v && std::string(v) == "1";
}

// A positive whole number from the environment, or none.
std::optional<unsigned long> numero_del_entorno(const char* nombre) {
  const char* v = std::getenv(nombre);
  if (!v || !*v) return std::nullopt;
  char* fin = nullptr;
  const unsigned long n = std::strtoul(v, &fin, 10);
  if (*fin != '\0') return std::nullopt;
  return n;
}

bool existe(const std::string& ruta) {
  struct stat st;
  return ::stat(ruta.c_str(), &st) == 0;
}

TEST(Choque, SIGKILLEnCualquierMomentoSellarRecuperaTodoMenosElUltimoSegundo) {
  const int vueltas = static_cast<int>(numero_del_entorno("KESP_MUERTES").value_or(pruebas_largas() ? 30 : 4));
  const unsigned semilla =
      static_cast<unsigned>(numero_del_entorno("KESP_SEMILLA").value_or(std::random_device{}()));
  std::printf("semilla %u, %d muertes\n", semilla, vueltas);
  std::mt19937 azar(semilla);
  std::int64_t peor = INT64_MIN;

  for (int k = 0; k < vueltas; ++k) {
    // One moment in each slice of the window, so a short run still covers all of it.
    std::uniform_real_distribution<double> en(kVentanaS * k / vueltas, kVentanaS * (k + 1) / vueltas);
    const auto espera = std::chrono::duration<double>(en(azar));
    SCOPED_TRACE("muerte " + std::to_string(k) + " a " + std::to_string(espera.count()) + " s");

    Grabacion g({"--audio-del-equipo"});
    // Kills before the journal exists would test nothing of the recording; from it on, anything.
    const auto hasta = std::chrono::steady_clock::now() + 10s;
    while (!existe(g.carpeta + "/captura.json") && std::chrono::steady_clock::now() < hasta)
      std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(existe(g.carpeta + "/captura.json"));
    std::this_thread::sleep_for(espera);
    const std::uint64_t muerte_ms = comun::ahora_ms();
    ASSERT_EQ(::kill(g.hijo.pid, SIGKILL), 0);
    auto fin = g.esperar(10s);
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->senal, SIGKILL);

    const auto s = kesp({"sellar", "--carpeta", g.carpeta});
    ASSERT_EQ(s.estado, 0) << s.error << g.registro();
    const auto informe = comun::Json::parse(s.salida, nullptr, false);
    const auto d = g.diario();
    EXPECT_EQ(d["estado"], "Sealed");
    EXPECT_EQ(d["huecos"], comun::Json::array());
    const std::uint64_t tramas = d["tramas"];
    EXPECT_EQ(informe["capturadoMs"], tramas * 20);
    EXPECT_TRUE(g.trozos(1, false).empty());  // no ".part" left

    const auto trozos = g.trozos(1);
    if (trozos.empty()) {
      // Killed before the first cluster reached the disk: then it was within the first second
      // after start-up, which ends once the 64 MiB reserve is written.
      EXPECT_EQ(tramas, 0u);
      struct stat st;
      if (::stat((g.carpeta + "/reserva.bin").c_str(), &st) == 0 && st.st_size == 64 << 20) {
        const timespec m = disco::modificado(st);
        const auto listo_ms = static_cast<std::int64_t>(m.tv_sec) * 1000 + m.tv_nsec / 1000000;
        EXPECT_LE(static_cast<std::int64_t>(muerte_ms) - listo_ms, kPerdidaMaximaMs + kHolguraMs + 200);
      }
      std::printf("muerte %2d a %6.3f s: nada grabado todavía\n", k, espera.count());
      continue;
    }

    // Audio due from the first frame (produced 20 ms after the frame clock started, at the
    // chunk's capturadoEnMs) until the kill, against the audio the journal now counts.
    const auto primera_ms = static_cast<std::int64_t>(capturado_en(trozos.front()));
    const std::int64_t debido_ms = static_cast<std::int64_t>(muerte_ms) - primera_ms + 20;
    const std::int64_t perdido_ms = debido_ms - static_cast<std::int64_t>(tramas * 20);
    peor = std::max(peor, perdido_ms);
    std::printf("muerte %2d a %6.3f s: %zu trozos, %llu ms grabados de %lld ms debidos, perdidos %lld ms\n", k,
                espera.count(), trozos.size(), static_cast<unsigned long long>(tramas * 20),
                static_cast<long long>(debido_ms), static_cast<long long>(perdido_ms));
    EXPECT_LE(perdido_ms, kPerdidaMaximaMs + kHolguraMs);
    EXPECT_GE(perdido_ms, -20);  // never more audio than time

    CarpetaTemporal tmp;
    const auto audio = decodificar_limpio(trozos, tmp.ruta);
    EXPECT_TRUE(audio.error.empty()) << audio.error;
    EXPECT_NEAR(static_cast<double>(audio.muestras.size()), static_cast<double>(tramas * 960), 960.0);
    if (tramas >= 150) {  // a couple of whole words
      const auto micro = lecturas_de(leer_codigo(audio.muestras, tmp.ruta)["micro"]);
      EXPECT_TRUE(continuidad(micro).consecutivos);
    }
  }
  if (peor != INT64_MIN) std::printf("peor pérdida %lld ms\n", static_cast<long long>(peor));
}

}  // namespace
