// The engine's storage at unlucky moments, on a real small tmpfs: the disk fills between the seal
// of a chunk and the journal save that follows it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "apoyo/banco_motor.h"
#include "apoyo/cliente.h"
#include "apoyo/fallos.h"
#include "apoyo/tmpfs.h"
#include "control/mensaje.h"
#include "escritor/escritor.h"

namespace motor {
namespace {

namespace fs = std::filesystem;
using apoyo::BancoMotor;
using namespace std::chrono_literals;

using apoyo::nombres;

struct EnTmpfs {
  apoyo::Tmpfs t{4};
  apoyo::CarpetaTemporal fuera;  // the run log stays writable
  std::optional<BancoMotor> banco;
  std::optional<apoyo::Cliente> cliente;

  bool montar() {
    if (t.error != 0) return false;
    banco.emplace(apoyo::ConfigBanco{.carpeta = t.punto / "grabacion", .carpeta_registro = fuera.ruta});
    cliente = apoyo::Cliente::conectar(banco->carpeta.string());
    for (int i = 0; i < 500 && cliente && banco->m().control.cuantas() == 0; ++i) std::this_thread::sleep_for(10ms);
    return cliente.has_value();
  }
  void llenar() { apoyo::llenar(t.punto / "relleno"); }
  void vaciar() { fs::remove(t.punto / "relleno"); }
  // `n` frames of a quiet tone from the microphone, produced one by one.
  void producir(int n) {
    for (int i = 0; i < n; ++i) {
      banco->micro->empujar(960, 0.05f);
      banco->m().producir(false);
    }
  }
};

// The disk fills right after the chunk's seal: the part change cannot be saved. The sealed chunk
// is announced, the recording stays in its part (the journal on disk says so too), and the audio
// that follows is counted there once space returns: nothing is written where no journal looks.
TEST(DiscoLleno, RotarConElDiarioSinSitioNoPierdeNadaYAnunciaLoSellado) {
  apoyo::fallos::Quitar quitar;
  EnTmpfs e;
  if (e.t.error != 0) GTEST_SKIP() << "mount of a tmpfs refused (" << std::strerror(e.t.error) << "): test skipped";
  ASSERT_TRUE(e.montar());
  Motor& m = e.banco->m();
  e.producir(120);
  apoyo::fallos::al_renombrar([&e](const std::string& origen, const std::string&) {
    if (origen.ends_with(".webm.part")) e.llenar();  // between the seal's save and the part change
    return 0;
  });

  auto r = m.rotar();
  apoyo::fallos::quitar();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(std::strerror(ENOSPC)), std::string::npos) << r.error();
  EXPECT_EQ(m.escritor.diario.parte, 1u);
  EXPECT_EQ(m.escritor.diario.indice, 1u);
  EXPECT_EQ(e.banco->diario_en_disco().parte, 1u);
  auto trozo = e.cliente->esperar_evento("trozo");
  ASSERT_TRUE(trozo);
  EXPECT_EQ((*trozo)["parte"], 1);
  EXPECT_EQ((*trozo)["ms"], 120 * 20);
  EXPECT_TRUE(e.cliente->vistos("parte").empty());

  // More audio while the disk is full, then space: it all lands in part 1, counted.
  e.producir(100);
  e.vaciar();
  e.producir(30);
  ASSERT_TRUE(m.sellar_trozo());
  EXPECT_FALSE(m.escritor.trozo);
  EXPECT_FALSE(fs::exists(e.banco->carpeta / "p2"));
  const auto d = e.banco->diario_en_disco();
  EXPECT_EQ(d.parte, 1u);
  EXPECT_EQ(d.tramas, 250u);
  EXPECT_EQ(nombres(e.banco->carpeta / "p1").size(), 2u);

  // A later rotation with room works as usual.
  ASSERT_TRUE(m.rotar());
  EXPECT_EQ(e.banco->diario_en_disco().parte, 2u);
}

class HuecoDeDiscoAlSellar : public ::testing::TestWithParam<const char*> {};

// Audio lost to a full disk becomes its gap as soon as everything is on disk again, also when no
// further frame is stored: the shell pauses, stops or rotates first.
TEST_P(HuecoDeDiscoAlSellar, ElHuecoPendienteSeRegistraAlSellar) {
  EnTmpfs e;
  if (e.t.error != 0) GTEST_SKIP() << "mount of a tmpfs refused (" << std::strerror(e.t.error) << "): test skipped";
  ASSERT_TRUE(e.montar());
  Motor& m = e.banco->m();
  e.llenar();
  // 30 minutes held in memory, straight into the writer (encoding them would be slow).
  const std::vector<std::uint8_t> paquete = {0xf8, 0xff, 0xfe};
  for (std::size_t i = 0; i < escritor::kRetenidosMaximos * 50; ++i)
    ASSERT_TRUE(m.escritor.agregar_trama(paquete, e.banco->reloj.pared));
  constexpr std::uint64_t kPerdidas = 7;
  e.producir(kPerdidas);
  ASSERT_EQ(m.tramas_perdidas, kPerdidas);
  const std::uint64_t posicion = m.capturado_ms();

  e.vaciar();
  m.atender(apoyo::orden(GetParam()));
  EXPECT_EQ(m.tramas_perdidas, 0u);
  EXPECT_FALSE(m.escritor.trozo);
  const auto d = e.banco->diario_en_disco();
  ASSERT_EQ(d.huecos.size(), 1u);
  EXPECT_EQ(d.huecos[0].motivo, "disco");
  EXPECT_EQ(d.huecos[0].duracion_ms, kPerdidas * 20);
  EXPECT_EQ(d.huecos[0].posicion_ms, posicion);
  // After all the audio stored before it; "parar" then stores what the input still held.
  if (std::string_view(GetParam()) == "parar") EXPECT_GE(d.tramas * 20, d.huecos[0].posicion_ms);
  else EXPECT_EQ(d.huecos[0].posicion_ms, d.tramas * 20);
  EXPECT_EQ(d.parte, std::string_view(GetParam()) == "rotar" ? 2u : 1u);
  ASSERT_TRUE(e.cliente->esperar_evento("hueco"));
}

INSTANTIATE_TEST_SUITE_P(DiscoLleno, HuecoDeDiscoAlSellar, ::testing::Values("pausar", "parar", "rotar"));

}  // namespace
}  // namespace motor
