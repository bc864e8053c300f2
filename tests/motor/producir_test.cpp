// Frame production on a real engine record: what a paused recording keeps, the levels report's
// flags, and a full disk ridden out on a real small tmpfs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "apoyo/omitir.h"
#include "apoyo/banco_motor.h"
#include "apoyo/cliente.h"
#include "apoyo/fallos.h"
#include "apoyo/tmpfs.h"

namespace motor {
namespace {

namespace fs = std::filesystem;
using apoyo::BancoMotor;
using namespace std::chrono_literals;

std::size_t archivos_en(const fs::path& carpeta) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(carpeta, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

TEST(Producir, EnPausaMideSinEscribir) {
  BancoMotor b;
  Motor& m = b.m();
  m.escritor.diario.estado = diario::Estado::Paused;
  b.micro->empujar(72000, 0.1f);  // 1.5 s at -20 dBFS
  for (int i = 0; i < 60; ++i) m.producir(true);

  ASSERT_TRUE(m.medida.has_value());
  EXPECT_NEAR(m.medida->micro_dbfs, -20.0f, 0.5f);
  EXPECT_FALSE(m.medida->micro_vacio);
  EXPECT_EQ(m.capturado_ms(), 0u);
  EXPECT_FALSE(m.escritor.trozo.has_value());
  EXPECT_FALSE(m.escritor.cluster.has_value());
  EXPECT_EQ(archivos_en(b.carpeta / "p1"), 0u);

  // The same frames while recording do reach the writer.
  m.escritor.diario.estado = diario::Estado::Recording;
  b.micro->empujar(72000, 0.1f);
  for (int i = 0; i < 60; ++i) m.producir(true);
  EXPECT_EQ(m.capturado_ms(), 60u * 20u);
  EXPECT_EQ(archivos_en(b.carpeta / "p1"), 1u);  // the chunk's ".part" file with its first cluster
}

// The frame that completes a chunk is stored even when the disk is full at the chunk's final
// rename: no full-disk warning, no frame counted as lost, and the sealed chunk is announced.
TEST(Producir, DiscoLlenoAlRenombrarElTrozoNoEsUnaTramaPerdida) {
  apoyo::fallos::Quitar quitar;
  BancoMotor b;
  Motor& m = b.m();
  auto cliente = apoyo::Cliente::conectar(b.carpeta.string());
  ASSERT_TRUE(cliente);
  for (int i = 0; i < 500 && m.control.cuantas() == 0; ++i) std::this_thread::sleep_for(10ms);
  apoyo::fallos::al_renombrar([](const std::string& origen, const std::string&) {
    return origen.ends_with(".webm.part") ? ENOSPC : 0;
  });
  b.micro->empujar(48000 * 5, 0.1f);  // then silence: every frame is stored all the same
  for (int i = 0; i < 500; ++i) m.producir(false);
  EXPECT_EQ(m.tramas_perdidas, 0u);
  EXPECT_FALSE(m.fin.has_value());
  EXPECT_EQ(b.anotado("disco lleno y memoria agotada: se pierde audio"), 0u);
  EXPECT_EQ(m.escritor.diario.tramas, 500u);
  EXPECT_TRUE(m.escritor.diario.huecos.empty());
  auto trozo = cliente->esperar_evento("trozo");
  ASSERT_TRUE(trozo);
  EXPECT_EQ((*trozo)["ms"], 10000);
  EXPECT_TRUE(cliente->vistos("aviso").empty());
}

// A trim of a ring grown beyond 400 ms drops captured audio: the run log says how much.
TEST(Producir, CadaRecorteDeLaEntradaSeAnotaConSuLargo) {
  BancoMotor b({.sistema_activo = true});
  Motor& m = b.m();
  b.micro->empujar(48000, 0.1f);
  m.producir(true);  // primed and reading
  b.micro->empujar(48000 * 3, 0.1f);
  b.sistema->empujar(48000 * 3, 0.1f);
  // Said once the burst has passed: 300 ms without another trim.
  for (std::uint32_t i = 0; i < mezclador::Canal::kTramasDeRafaga; ++i) m.producir(true);
  EXPECT_EQ(b.anotado("recorte: micro descarta", true), 0u);
  m.producir(true);
  m.producir(true);
  EXPECT_EQ(b.anotado("recorte: micro descarta", true), 1u);
  EXPECT_EQ(b.anotado("recorte: sistema descarta", true), 1u);
  const auto lineas = b.registro();
  const auto it = std::ranges::find_if(lineas, [](const std::string& l) { return l.starts_with("recorte: micro"); });
  ASSERT_NE(it, lineas.end());
  // 4 s arrived at one instant, cut (twice, said once) to where each frame leaves the level at
  // 100 ms: 200 ms held, less half of a delivery counted as 200 ms. Less the two frames' 962
  // samples: 192000 - 2 × 962 - 9600 = 180476 samples, 3759 ms.
  EXPECT_EQ(*it, "recorte: micro descarta 3759 ms de entrada");
  m.producir(true);
  EXPECT_EQ(b.anotado("recorte: micro descarta", true), 1u);  // once per trim
}

// --- "cero" and "microVacio" --------------------------------------------------------------------

struct Entrega {
  const char* nombre;
  std::vector<float> muestras;  // pushed after the first frame; none: the channel never primes
  bool primera_vacia;           // one frame before anything is pushed
  bool cero;
  bool micro_vacio;
};

std::vector<float> ceros_con(float valor, std::size_t donde = 0) {
  std::vector<float> v(14400, 0.0f);
  v[donde] = valor;
  return v;
}

TEST(Producir, CeroYMicroVacio) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Entrega casos[] = {
      {"sin entrada", {}, false, false, true},
      {"ceros", std::vector<float>(14400, 0.0f), false, true, false},
      {"menos cero", std::vector<float>(14400, -0.0f), false, true, false},
      {"tono", std::vector<float>(14400, 0.1f), false, false, false},
      // A NaN enters the input as silence, so the frame is all zeros.
      {"ceros y un NaN", ceros_con(nan, 100), false, true, false},
      {"ceros y una muestra diminuta", ceros_con(1e-30f, 100), false, false, false},
      // The flags of a period are the AND over its frames.
      {"vacía y luego ceros", std::vector<float>(14400, 0.0f), true, false, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    BancoMotor b;
    Motor& m = b.m();
    if (c.primera_vacia) m.producir(true);
    if (!c.muestras.empty()) b.micro->entrada_->empujar(c.muestras);
    for (int i = 0; i < 5; ++i) m.producir(true);
    ASSERT_TRUE(m.medida.has_value());
    EXPECT_EQ(m.medida->cero, c.cero);
    EXPECT_EQ(m.medida->micro_vacio, c.micro_vacio);
  }
}

// The 100 ms tick hands the levels to the shell and starts a new period.
TEST(Producir, MedidaLlegaALaCarcasaCadaCienMs) {
  BancoMotor b({.sistema_activo = true});
  b.micro->alimentada = true;  // zeros, delivered on time
  auto cliente = apoyo::Cliente::conectar(b.carpeta.string());
  ASSERT_TRUE(cliente);
  for (int i = 0; i < 500 && b.m().control.cuantas() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(b.m().control.cuantas(), 1u);
  b.reloj.en(400, [&] { b.enviar(apoyo::orden("parar")); });
  EXPECT_EQ(b.correr(), 0);

  ASSERT_TRUE(cliente->esperar_evento("sellada"));
  // The first tick always sends "estado" (after its "medida"); no input changed state afterwards.
  ASSERT_GE(cliente->eventos.size(), 2u);
  EXPECT_EQ(cliente->eventos[0].valor["evento"], "medida");
  EXPECT_EQ(cliente->eventos[1].valor["evento"], "estado");
  EXPECT_EQ(cliente->vistos("estado").size(), 1u);
  const auto medidas = cliente->vistos("medida");
  ASSERT_EQ(medidas.size(), 3u);  // ticks at 100, 200, 300 ms
  std::uint64_t antes = 0;
  for (const auto& d : medidas) {
    EXPECT_EQ(d.size(), 7u) << d;
    EXPECT_TRUE(d.contains("sistemaDbfs")) << d;
    EXPECT_FALSE(d["microSilenciado"].get<bool>());
    EXPECT_GT(d["capturadoMs"].get<std::uint64_t>(), antes);
    antes = d["capturadoMs"].get<std::uint64_t>();
  }
  // The first period began before the input primed; by the last, every frame was real zeros.
  EXPECT_FALSE(medidas.front()["cero"].get<bool>());
  EXPECT_FALSE(medidas.back()["microVacio"].get<bool>());
  EXPECT_TRUE(medidas.back()["cero"].get<bool>());
}

// --- a full disk --------------------------------------------------------------------------------

using apoyo::llenar;
using apoyo::Tmpfs;

TEST(Producir, DiscoLlenoUnAvisoYAlVolverElSitioUnHueco) {
  Tmpfs t(2);
  if (t.error != 0) KESP_OMITIR("mount of a tmpfs refused (" << std::strerror(t.error) << ")");
  apoyo::CarpetaTemporal fuera;  // the run log stays writable
  BancoMotor b({.carpeta = t.punto / "grabacion", .carpeta_registro = fuera.ruta});
  Motor& m = b.m();
  auto cliente = apoyo::Cliente::conectar(b.carpeta.string());
  ASSERT_TRUE(cliente);
  for (int i = 0; i < 500 && m.control.cuantas() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(m.control.cuantas(), 1u);
  llenar(t.punto / "relleno");

  // 30 minutes of audio held in memory, straight into the writer (encoding them would be slow).
  const std::vector<std::uint8_t> paquete = {0xf8, 0xff, 0xfe};
  for (std::size_t i = 0; i < escritor::kRetenidosMaximos * 50; ++i) {
    auto r = m.escritor.agregar_trama(paquete, b.reloj.pared);
    ASSERT_TRUE(r) << i << ": " << r.error().mensaje;
  }
  ASSERT_EQ(m.escritor.retenidos.size(), escritor::kRetenidosMaximos);
  const std::uint64_t retenido_ms = escritor::kRetenidosMaximos * 50 * 20;
  EXPECT_EQ(m.capturado_ms(), retenido_ms);

  // Memory is used up too: frames are lost, the shell is warned once, the recording goes on.
  constexpr std::uint64_t kPerdidas = 10;
  for (std::uint64_t i = 0; i < kPerdidas; ++i) m.producir(true);
  EXPECT_EQ(m.tramas_perdidas, kPerdidas);
  EXPECT_FALSE(m.fin.has_value());
  EXPECT_EQ(b.anotado("disco lleno y memoria agotada: se pierde audio"), 1u);
  EXPECT_EQ(m.capturado_ms(), retenido_ms);  // lost frames are not captured
  EXPECT_EQ(m.estado_json()["retenidoMs"], retenido_ms);
  EXPECT_TRUE(m.escritor.diario.huecos.empty());  // no gap while the episode goes on

  // Space comes back: the held audio is written and the lost time becomes one gap.
  ASSERT_TRUE(t.crecer(16)) << std::strerror(errno);
  m.producir(true);
  EXPECT_EQ(m.tramas_perdidas, 0u);
  EXPECT_TRUE(m.escritor.retenidos.empty());
  ASSERT_EQ(m.escritor.diario.huecos.size(), 1u);
  const diario::Hueco h = m.escritor.diario.huecos[0];
  EXPECT_EQ(h.motivo, "disco");
  EXPECT_EQ(h.duracion_ms, kPerdidas * 20);
  EXPECT_EQ(h.posicion_ms, retenido_ms);  // where writing resumed, before the frame that found space
  EXPECT_EQ(b.diario_en_disco().huecos, m.escritor.diario.huecos);
  for (int i = 0; i < 5; ++i) m.producir(true);
  EXPECT_EQ(m.capturado_ms(), retenido_ms + 6 * 20);
  EXPECT_EQ(m.escritor.diario.huecos.size(), 1u);

  // What the shell saw: one warning, then the gap.
  ASSERT_TRUE(cliente->esperar_evento("hueco"));
  std::size_t avisos = 0;
  for (const auto& e : cliente->vistos("aviso")) {
    EXPECT_EQ(e, comun::Json({{"tipo", "disco"}}));
    ++avisos;
  }
  EXPECT_EQ(avisos, 1u);
  const auto hueco = cliente->vistos("hueco");
  ASSERT_EQ(hueco.size(), 1u);
  EXPECT_EQ(hueco[0]["motivo"], "disco");
  EXPECT_EQ(hueco[0]["duracionMs"], kPerdidas * 20);
  EXPECT_EQ(hueco[0]["posicionMs"], h.posicion_ms);
  EXPECT_EQ(hueco[0]["id"], h.id);
}

}  // namespace
}  // namespace motor
