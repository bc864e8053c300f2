// The sum of an output's streams, each on its own timeline, lined up sample by sample.
#include "fuentes/mezcla.h"

#include <gtest/gtest.h>

#include <vector>

namespace fuentes::captura {
namespace {

// A mix into a fresh input, and what came out of it.
struct Escena {
  std::shared_ptr<mezclador::Entrada> entrada = mezclador::Entrada::nueva();
  Contexto contexto{entrada};
  Mezcla mezcla{contexto, 100};

  Escena() { entrada->abrir(48000); }

  // `n` mono frames of value `v`, as one delivery of `clave`.
  void dar(std::uint32_t clave, std::size_t n, float v) {
    const std::vector<float> d(n, v);
    mezcla.recibir(clave, d.data(), n, 1);
  }
  std::vector<float> salida() {
    std::vector<float> r(entrada->pendientes());
    entrada->sacar(r);
    return r;
  }
};

TEST(MezclaDeFlujos, SoloSaleLoQueTodosLosCarrilesTienenYSumado) {
  Escena e;
  e.mezcla.poner(1);
  e.mezcla.poner(2);
  e.dar(1, 30, 0.25f);
  // The second lane has not delivered yet: the first does not wait for it.
  EXPECT_EQ(e.contexto.total.load(), 30u);
  // Its first samples were rendered now: with what the first lane delivers next.
  e.dar(2, 10, 0.5f);
  EXPECT_EQ(e.contexto.total.load(), 30u);
  e.dar(1, 40, 0.25f);
  e.dar(2, 40, 0.5f);
  const auto s = e.salida();
  ASSERT_EQ(s.size(), 70u);
  for (std::size_t i = 0; i < 30; ++i) EXPECT_FLOAT_EQ(s[i], 0.25f) << i;
  for (std::size_t i = 30; i < 70; ++i) EXPECT_FLOAT_EQ(s[i], 0.75f) << i;
  EXPECT_EQ(e.contexto.total.load(), 70u);
}

// Both lanes delivering and empty, in line.
void alinear(Escena& e) {
  e.mezcla.poner(1);
  e.mezcla.poner(2);
  e.dar(1, 10, 1.0f);
  e.dar(2, 10, 1.0f);
  e.dar(1, 10, 1.0f);
  ASSERT_EQ(e.contexto.total.load(), 20u);
}

TEST(MezclaDeFlujos, UnCarrilQueLlegaTardeNoSeDesalinea) {
  Escena e;
  alinear(e);
  // Lane 1 delivers in bursts that lane 2 matches later: every frame is a sum of both.
  for (unsigned k = 0; k < 5; ++k) {
    e.dar(1, 50, 1.0f);
    EXPECT_EQ(e.contexto.total.load(), 20u + 40u * k) << k;
    e.dar(2, 40, 2.0f);
  }
  e.dar(2, 50, 2.0f);
  const auto s = e.salida();
  ASSERT_EQ(s.size(), 270u);
  for (std::size_t i = 20; i < s.size(); ++i) ASSERT_FLOAT_EQ(s[i], 3.0f) << i;
}

TEST(MezclaDeFlujos, UnCarrilParadoRetieneALosDemasComoMuchoLaEspera) {
  Escena e;
  alinear(e);
  // Lane 2 stalls: lane 1 goes out alone once it holds the wait (100 frames).
  e.dar(1, 99, 1.0f);
  EXPECT_EQ(e.contexto.total.load(), 20u);
  e.dar(1, 1, 1.0f);
  EXPECT_EQ(e.contexto.total.load(), 120u);
  // What lane 2 delivers late for those 100 frames is dropped; what follows lines up again.
  e.dar(2, 100, 5.0f);
  EXPECT_EQ(e.contexto.total.load(), 120u);
  e.dar(2, 20, 2.0f);
  e.dar(1, 20, 1.0f);
  const auto s = e.salida();
  ASSERT_EQ(s.size(), 140u);
  for (std::size_t i = 20; i < 120; ++i) EXPECT_FLOAT_EQ(s[i], 1.0f) << i;
  for (std::size_t i = 120; i < 140; ++i) EXPECT_FLOAT_EQ(s[i], 3.0f) << i;
}

TEST(MezclaDeFlujos, PausadoNoRetieneYAlVolverSeAlineaDeNuevo) {
  Escena e;
  e.mezcla.poner(1);
  e.mezcla.poner(2);
  e.dar(1, 10, 1.0f);
  e.dar(2, 10, 1.0f);
  e.mezcla.callar(2);
  e.dar(1, 50, 1.0f);
  EXPECT_EQ(e.contexto.total.load(), 60u);  // not held back
  e.dar(2, 30, 2.0f);                        // plays again: lines up with lane 1's newest
  e.dar(1, 30, 1.0f);
  const auto s = e.salida();
  ASSERT_EQ(s.size(), 90u);
  for (std::size_t i = 60; i < 90; ++i) EXPECT_FLOAT_EQ(s[i], 3.0f) << i;
}

TEST(MezclaDeFlujos, UnCarrilQuitadoDaLoQueTieneConLosDemasYSeVa) {
  Escena e;
  e.mezcla.poner(1);
  e.mezcla.poner(2);
  e.dar(1, 40, 1.0f);
  e.dar(2, 40, 2.0f);  // ahead of lane 1 by 40
  e.mezcla.quitar(2);
  // Its last samples were rendered with lane 1's next ones: they wait for them.
  EXPECT_EQ(e.contexto.total.load(), 40u);
  e.dar(1, 20, 1.0f);
  EXPECT_EQ(e.mezcla.carriles(), 2u);
  e.dar(1, 30, 1.0f);
  EXPECT_EQ(e.mezcla.carriles(), 1u);
  // A lane that only keeps time (no samples) and unknown lanes add nothing.
  e.mezcla.poner(9);
  e.mezcla.recibir(9, nullptr, 20, 2);
  e.dar(7, 20, 4.0f);
  e.dar(1, 20, 1.0f);
  const auto s = e.salida();
  ASSERT_EQ(s.size(), 110u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_FLOAT_EQ(s[i], 1.0f) << i;
  for (std::size_t i = 40; i < 80; ++i) EXPECT_FLOAT_EQ(s[i], 3.0f) << i;
  for (std::size_t i = 80; i < 110; ++i) EXPECT_FLOAT_EQ(s[i], 1.0f) << i;
}

TEST(MezclaDeFlujos, VariosCanalesSePromedian) {
  Escena e;
  e.mezcla.poner(1);
  const float d[] = {1.0f, 0.0f, 0.5f, 0.5f};
  e.mezcla.recibir(1, d, 2, 2);
  EXPECT_EQ(e.salida(), (std::vector<float>{0.5f, 0.5f}));
}

}  // namespace
}  // namespace fuentes::captura
