#include "mezclador/entrada.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <numeric>
#include <vector>

#include "asignaciones.h"

namespace mezclador {
namespace {

std::vector<float> serie(std::size_t n, float desde = 0) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), desde);
  return v;
}

// Everything held, taken out.
std::vector<float> contenido(Entrada& e) {
  std::vector<float> v(e.pendientes());
  EXPECT_TRUE(e.sacar(v));
  return v;
}

TEST(Entrada, KeepsTheNewestFiveSeconds) {
  struct Caso {
    std::uint32_t frecuencia;
    std::size_t antes, bloque, quedan;
  };
  const Caso casos[] = {
      {48000, 0, 300000, 240000},    // one block larger than the queue: its last part only
      {48000, 239500, 1000, 240000}, // the 500 oldest go, the new block is intact
      {48000, 1000, 1000, 2000},
      {0, 0, 12, 5},                 // no rate yet: 5 samples
      {44100, 220000, 1000, 220500},
      {8000, 30000, 30000, 40000},   // the older block's newest 10000, then all of the new one
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(testing::Message() << c.frecuencia << " " << c.antes << " + " << c.bloque);
    Entrada e;
    if (c.frecuencia) e.abrir(c.frecuencia);
    e.empujar(serie(c.antes));
    e.empujar(serie(c.bloque, 1e6f));
    ASSERT_EQ(e.pendientes(), c.quedan);
    EXPECT_EQ(e.empujadas.load(), c.antes + c.bloque);
    const auto v = contenido(e);
    // The newest sample is always the block's last one, and the block's tail is intact.
    const std::size_t del_bloque = std::min(c.bloque, c.quedan);
    for (std::size_t i = 0; i < del_bloque; ++i)
      ASSERT_EQ(v[c.quedan - del_bloque + i], 1e6f + float(c.bloque - del_bloque + i));
    for (std::size_t i = 0; i + del_bloque < c.quedan; ++i)
      ASSERT_EQ(v[i], float(c.antes - (c.quedan - del_bloque) + i));
    EXPECT_EQ(e.pendientes(), 0u);
  }
}

TEST(Entrada, AnOpenedInputNeverAllocatesAndTouchesOnlyWhatItHolds) {
  Entrada e;
  e.abrir(48000);
  // A capture's steady state: 40 ms arrive, two 20 ms frames leave, about 100 ms stay.
  std::vector<float> bloque(1920, 0.5f), trama(960);
  const std::vector<float> inicio = serie(4800);
  const std::size_t antes = prueba::asignaciones();
  e.empujar(inicio);
  for (int i = 0; i < 3000; ++i) {
    e.empujar(bloque);
    ASSERT_TRUE(e.sacar(trama));
    ASSERT_TRUE(e.sacar(trama));
  }
  EXPECT_LE(e.cola.tocado(), 16384u);  // 64 KiB of the storage: the rest was never written
  // Falling behind by more than 5 s: the queue moves to larger circles, still without allocating.
  for (int i = 0; i < 200; ++i) e.empujar(bloque);
  EXPECT_EQ(e.pendientes(), 240000u);
  EXPECT_EQ(prueba::asignaciones(), antes);
  EXPECT_LE(e.cola.tocado(), e.cola.reservado());
  EXPECT_EQ(contenido(e).back(), 0.5f);
}

TEST(Entrada, AbrirEmptiesPublishesTheRateAndAdvances) {
  Entrada e;
  EXPECT_EQ(e.generacion.load(), 0u);
  EXPECT_EQ(e.estado.load(), kParada);
  e.abrir(48000);
  e.empujar(serie(1000));
  e.estado.store(kReconectando);
  e.abrir(44100);
  EXPECT_EQ(e.pendientes(), 0u);
  EXPECT_EQ(e.generacion.load(), 2u);
  EXPECT_EQ(e.frecuencia.load(), 44100u);
  EXPECT_EQ(e.estado.load(), kCapturando);
  EXPECT_EQ(e.capacidad(), 220500u);
}

// A new rate: the queue is empty, keeps 5 s of the new rate, and keeps its largest storage.
TEST(Entrada, AbrirAtANewRateKeepsFiveSecondsOfIt) {
  struct Caso {
    std::uint32_t antes, despues;
  };
  for (const Caso c : {Caso{44100, 96000}, Caso{48000, 16000}, Caso{0, 8000}}) {
    SCOPED_TRACE(testing::Message() << c.antes << " -> " << c.despues);
    Entrada e;
    if (c.antes) e.abrir(c.antes);
    e.empujar(serie(std::size_t{c.antes} * 6 + 7));  // more than full
    const std::size_t reservado = e.cola.reservado();
    e.abrir(c.despues);
    EXPECT_EQ(e.pendientes(), 0u);
    EXPECT_GE(e.cola.reservado(), reservado);
    e.empujar(serie(std::size_t{c.despues} * 7, 1));
    const auto v = contenido(e);
    ASSERT_EQ(v.size(), std::size_t{c.despues} * 5);
    EXPECT_EQ(v.front(), float(std::size_t{c.despues} * 2 + 1));
    EXPECT_EQ(v.back(), float(std::size_t{c.despues} * 7));
  }
}

// NaN and infinities never enter the queue: they become silence, across the circle's end too.
TEST(Entrada, NonFiniteSamplesEnterAsSilence) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  Entrada e;
  e.abrir(8);  // 40 samples kept, in a circle of 57
  e.empujar(serie(40, 1));
  e.empujar(serie(12, 41));
  EXPECT_EQ(e.pendientes(), 40u);
  EXPECT_EQ(e.descartar(35), 35u);  // 48..52 held at the end of the circle: the next block wraps
  e.empujar(std::vector<float>{0.5f, kNan, -kInf, kInf, -0.25f, std::numeric_limits<float>::signaling_NaN(),
                               std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()});
  const std::vector<float> esperado = {48, 49, 50, 51, 52, 0.5f, 0, 0, 0, -0.25f, 0,
                                       std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()};
  EXPECT_EQ(contenido(e), esperado);
}

// What arrives in one turn of a server's connection is one delivery, however it is cut into
// pushes; a device's periods are deliveries of their own, however short.
TEST(Entrada, TellsADeliveryFromItsPushes) {
  struct Empuje {
    std::size_t muestras;
    double tras_ms;  // after the push before
  };
  struct Caso {
    const char* nombre;
    std::vector<Empuje> empujes;
    std::uint32_t entrega;
  };
  const Caso casos[] = {
      {"bloques de 12,5 ms en una vuelta", {{600, 0}, {600, 0.05}, {600, 0.02}, {600, 0.1}}, 2400},
      {"un fragmento y su última muestra aparte", {{1023, 0}, {1, 0.02}}, 1024},
      {"periodos de 128 muestras", {{128, 0}, {128, 2.67}, {128, 2.66}}, 128},
      {"bloques de 10 ms cada 10 ms", {{480, 0}, {480, 10}}, 480},
      {"la vuelta siguiente", {{1920, 0}, {1920, 0.1}, {1920, 100}, {1920, 0.1}}, 3840},
      // An empty push brings nothing: the newest samples keep their arrival.
      {"un bloque vacío después", {{480, 0}, {0, 50}}, 480},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    Entrada e;
    e.abrir(48000);
    auto t = std::chrono::steady_clock::time_point{std::chrono::hours(1)};
    auto ultima = t;  // of the last push that brought samples
    for (const auto& p : c.empujes) {
      t += std::chrono::nanoseconds(static_cast<std::int64_t>(p.tras_ms * 1e6));
      e.empujar(serie(p.muestras), t);
      if (p.muestras > 0) ultima = t;
    }
    EXPECT_EQ(e.entrega.load(), c.entrega);
    EXPECT_EQ(e.llegada_ns.load(), std::chrono::duration_cast<std::chrono::nanoseconds>(ultima.time_since_epoch()).count());
  }
  Entrada e;  // a new stream forgets the last one's deliveries
  e.abrir(48000);
  e.empujar(serie(480));
  e.abrir(48000);
  EXPECT_EQ(e.entrega.load(), 0u);
  EXPECT_EQ(e.llegada_ns.load(), 0);
}

}  // namespace
}  // namespace mezclador
