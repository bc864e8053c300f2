#include "mezclador/entrada.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "asignaciones.h"

namespace mezclador {
namespace {

std::vector<float> serie(std::size_t n, float desde = 0) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), desde);
  return v;
}

std::vector<float> contenido(Entrada& e) {
  std::lock_guard l(e.cerrojo);
  std::vector<float> v(e.anillo.size());
  Anillo copia = e.anillo;
  copia.sacar(v);
  return v;
}

TEST(Entrada, KeepsTheNewestFiveSeconds) {
  struct Caso {
    std::uint32_t frecuencia;
    std::size_t antes, bloque, quedan;
  };
  const Caso casos[] = {
      {48000, 0, 300000, 240000},    // one block larger than the ring: its last part only
      {48000, 239500, 1000, 240000}, // the 500 oldest go, the new block is intact
      {48000, 1000, 1000, 2000},
      {0, 0, 12, 5},                 // no rate yet: 5 samples
      {44100, 220000, 1000, 220500},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(testing::Message() << c.frecuencia << " " << c.antes << " + " << c.bloque);
    Entrada e;
    if (c.frecuencia) e.abrir(c.frecuencia);
    e.empujar(serie(c.antes));
    e.empujar(serie(c.bloque, 1e6f));
    ASSERT_EQ(e.pendientes(), c.quedan);
    const auto v = contenido(e);
    // The newest sample is always the block's last one, and the block's tail is intact.
    const std::size_t del_bloque = std::min(c.bloque, c.quedan);
    for (std::size_t i = 0; i < del_bloque; ++i)
      ASSERT_EQ(v[c.quedan - del_bloque + i], 1e6f + float(c.bloque - del_bloque + i));
    if (c.quedan > del_bloque) {
      EXPECT_EQ(v.front(), float(c.antes - (c.quedan - del_bloque)));
    }
    EXPECT_LE(e.anillo.reservado(), std::max<std::size_t>(e.capacidad(), 64));
  }
}

TEST(Entrada, AReservedRingNeverAllocatesAndTouchesOnlyWhatItHolds) {
  Entrada e;
  e.abrir(48000);
  e.reservar();
  EXPECT_EQ(e.anillo.reservado(), 240000u);
  // A capture's steady state: 40 ms arrive, two 20 ms frames leave, about 100 ms stay.
  std::vector<float> bloque(1920, 0.5f), trama(960);
  const std::vector<float> inicio = serie(4800);
  const std::size_t antes = prueba::asignaciones();
  e.empujar(inicio);
  for (int i = 0; i < 3000; ++i) {
    e.empujar(bloque);
    std::lock_guard l(e.cerrojo);
    e.anillo.sacar(trama);
    e.anillo.sacar(trama);
  }
  EXPECT_LE(e.anillo.circulo(), 16384u);  // the rest of the storage was never written
  // Falling behind by more than 5 s: the circle grows to the whole ring, still in place.
  for (int i = 0; i < 200; ++i) e.empujar(bloque);
  EXPECT_EQ(e.pendientes(), 240000u);
  EXPECT_EQ(prueba::asignaciones(), antes);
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

// NaN and infinities never enter the ring: they become silence, across the ring's wrap too.
TEST(Entrada, NonFiniteSamplesEnterAsSilence) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  Entrada e;
  e.abrir(8);  // 40 samples of room
  e.empujar(serie(38, 1));
  {
    std::lock_guard l(e.cerrojo);
    e.anillo.descartar(33);  // 5 held at the end of the storage: the next block wraps around
  }
  e.empujar(std::vector<float>{0.5f, kNan, -kInf, kInf, -0.25f, std::numeric_limits<float>::signaling_NaN(),
                               std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()});
  const std::vector<float> esperado = {34, 35, 36, 37, 38, 0.5f, 0, 0, 0, -0.25f, 0,
                                       std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()};
  EXPECT_EQ(contenido(e), esperado);
}

// The ring against a plain deque, through growth, wrap-around, drops and takes.
TEST(Anillo, BehavesAsAQueue) {
  Anillo a;
  std::deque<float> d;
  std::mt19937 azar(7);
  float siguiente = 0;
  for (int ronda = 0; ronda < 2000; ++ronda) {
    const std::size_t n = azar() % 300;
    std::vector<float> b(n);
    for (float& x : b) x = siguiente++;
    switch (azar() % 3) {
      case 0:
        a.empujar(b);
        d.insert(d.end(), b.begin(), b.end());
        break;
      case 1: {
        const std::size_t m = std::min<std::size_t>(n, d.size());
        a.descartar(m);
        d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(m));
        break;
      }
      default: {
        std::vector<float> fuera(n);
        const bool hay = n <= d.size();
        ASSERT_EQ(a.sacar(fuera), hay);
        if (hay) {
          ASSERT_TRUE(std::equal(fuera.begin(), fuera.end(), d.begin()));
          d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
        }
      }
    }
    ASSERT_EQ(a.size(), d.size());
  }
  std::vector<float> resto(a.size());
  ASSERT_TRUE(a.sacar(resto));
  EXPECT_TRUE(std::equal(resto.begin(), resto.end(), d.begin()));
}

}  // namespace
}  // namespace mezclador
