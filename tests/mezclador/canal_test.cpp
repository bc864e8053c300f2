#include "mezclador/canal.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <iostream>
#include <numeric>

#include "asignaciones.h"
#include "senal.h"

namespace mezclador {
namespace {

using Trama = std::array<float, kMuestrasPorTrama>;

struct Banco {
  std::shared_ptr<Entrada> entrada = Entrada::nueva();
  Canal canal{entrada};
  float siguiente = 1;  // samples are numbered, so a test can tell which ones were taken

  void empujar(std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = siguiente++;
    entrada->empujar(v);
  }
  // Reads one frame; a false result must come with 960 zeros, whatever was in the frame.
  bool leer(bool recortar = true) {
    Trama t;
    t.fill(std::nanf(""));
    const bool ok = canal.leer(t, recortar);
    if (!ok) {
      for (float x : t) EXPECT_EQ(x, 0.0f);
    }
    return ok;
  }
};

TEST(Canal, PrimesWithOneHundredMilliseconds) {
  Banco b;
  EXPECT_FALSE(b.leer());  // rate 0: no resampler
  EXPECT_FALSE(b.canal.remuestreador.has_value());
  b.entrada->abrir(48000);
  b.empujar(4799);
  EXPECT_FALSE(b.leer());
  EXPECT_FALSE(b.canal.cebado);
  b.empujar(1);
  EXPECT_TRUE(b.leer());
  EXPECT_TRUE(b.canal.cebado);
  EXPECT_EQ(b.entrada->pendientes(), 4800u - 962u);
}

TEST(Canal, At44100TakesAbout884AndWrites960) {
  Banco b;
  b.entrada->abrir(44100);
  b.empujar(4410);
  ASSERT_TRUE(b.leer());
  EXPECT_EQ(b.entrada->pendientes(), 4410u - 884u);
  EXPECT_EQ(b.canal.frecuencia, 44100u);
  EXPECT_DOUBLE_EQ(b.canal.remuestreador->razon_base(), 48000.0 / 44100.0);
}

TEST(Canal, UnderrunPrimesAgain) {
  Banco b;
  b.entrada->abrir(48000);
  b.empujar(4800);
  int entregadas = 0;
  while (b.leer()) ++entregadas;
  EXPECT_EQ(entregadas, 4);  // 4800 samples feed four frames of about 960
  EXPECT_FALSE(b.canal.cebado);
  b.empujar(2000);  // more than one frame needs, less than 100 ms
  EXPECT_FALSE(b.leer());
  b.empujar(4800 - b.entrada->pendientes());
  EXPECT_TRUE(b.leer());
}

// 300 ms beyond the 100 ms target: more than the steering (1 ms a second) absorbs in minutes.
TEST(Canal, TrimsOnlyBeyond400MsAndOnlyWhenAsked) {
  Banco b;
  b.entrada->abrir(48000);
  b.empujar(48000 * 3);
  ASSERT_TRUE(b.leer(false));
  EXPECT_EQ(b.entrada->pendientes(), 48000u * 3 - 962);
  EXPECT_EQ(b.canal.recortadas, 0u);

  Banco c;
  c.entrada->abrir(48000);
  c.empujar(4800 + 14400);  // exactly 400 ms: not more than it
  ASSERT_TRUE(c.leer(true));
  EXPECT_EQ(c.entrada->pendientes(), 4800u + 14400 - 962);
  EXPECT_EQ(c.canal.recortadas, 0u);
  c.empujar(962 + 1);
  const float primera_de_las_ultimas = c.siguiente - 4800;
  ASSERT_TRUE(c.leer(true));
  EXPECT_EQ(c.entrada->pendientes(), 4800u - c.canal.acumulado.size());
  EXPECT_EQ(c.canal.acumulado.front(), primera_de_las_ultimas);
  EXPECT_EQ(c.canal.recortadas, 4800u + 14400 + 1 - 4800);  // counted for the engine's log
}

TEST(Canal, NewGenerationStartsANewStream) {
  Banco b;
  b.entrada->abrir(48000);
  b.empujar(48000);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(b.leer(false));  // a surplus the trim would cut
  EXPECT_LT(b.canal.correccion, 1.0);
  const auto g = b.canal.generacion;
  b.entrada->abrir(48000);  // same rate, new stream
  b.empujar(10000);
  EXPECT_TRUE(b.leer());
  EXPECT_EQ(b.canal.generacion, g + 1);
  EXPECT_NEAR(b.canal.remuestreador->razon(), b.canal.remuestreador->razon_base() * b.canal.correccion, 1e-9);
  EXPECT_NEAR(b.canal.correccion, 1.0, 1e-5);  // reset, then one step of the low-pass
}

TEST(Canal, CorrectionStaysWithinAThousandth) {
  Banco b;
  b.entrada->abrir(48000);
  b.empujar(4800 + 48000);
  double menor = 1;
  for (int i = 0; i < 3000; ++i) {  // a ring held 1 s above objetivo for a minute (untrimmed)
    ASSERT_TRUE(b.leer(false));
    b.empujar(b.canal.acumulado.size());
    menor = std::min(menor, b.canal.correccion);
    const double r = b.canal.remuestreador->razon() / b.canal.remuestreador->razon_base();
    ASSERT_GE(r, 1 / 1.01);
    ASSERT_LE(r, 1.01);
  }
  EXPECT_GE(menor, 0.999);
  EXPECT_NEAR(b.canal.correccion, 0.999, 1e-6);

  Banco c;  // and the other way: a ring kept nearly empty
  c.entrada->abrir(48000);
  c.empujar(4800);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(c.leer());
    c.empujar(c.canal.acumulado.size());
    ASSERT_LE(c.canal.correccion, 1.001);
  }
}

// A device clock 200 ppm fast at 44100 Hz, pushing every 10 ms, read every 20 ms for 10 minutes.
// The correction is proportional: it settles where the ring's surplus pays for the drift, at
// 200e-6 / 0.01 s = 20 ms above objetivo, approached from below with a time constant of about
// 100 s (the loop gain is 0.01 per second of surplus).
TEST(Canal, FollowsADriftingClock) {
  Banco b;
  b.entrada->abrir(44100);
  const double por_paso = 441 * (1 + 200e-6);
  const std::size_t objetivo = 4410;
  double debido = 0;
  std::size_t producido = 0;
  std::vector<float> bloque(500, 0.0f);
  long desvio_maximo = 0, suma = 0, cuenta = 0, ultimo = 0;
  bool cebado = false;
  for (int paso = 0; paso < 60000; ++paso) {
    debido += por_paso;
    const auto n = static_cast<std::size_t>(debido) - producido;
    producido += n;
    b.entrada->empujar(std::span(bloque).first(n));
    if (paso % 2 == 0) continue;
    ASSERT_LE(b.entrada->pendientes(), objetivo + 2 * 44100u) << "would have been trimmed at " << paso;
    const bool ok = b.leer();
    ASSERT_GE(b.canal.correccion, 0.999);
    ASSERT_LE(b.canal.correccion, 1.001);
    if (cebado) {
      ASSERT_TRUE(ok) << "underrun at step " << paso;
    }
    cebado = cebado || ok;
    if (paso >= 12000) {  // after two minutes: converged
      const long desvio = long(b.entrada->pendientes()) - long(objetivo);
      desvio_maximo = std::max(desvio_maximo, std::abs(desvio));
      ultimo = desvio;
      suma += desvio;
      ++cuenta;
    }
  }
  const double medio_ms = double(suma) / cuenta / 44.1;
  std::cout << "[ medida ] 200 ppm: desvío medio " << medio_ms << " ms, máximo "
            << desvio_maximo / 44.1 << " ms\n";
  EXPECT_LE(desvio_maximo, 882);  // ± 20 ms
  EXPECT_GT(ultimo, 800);           // and it did settle near the surplus that pays for the drift
}

// A 1 kHz sine through the channel, the ring held at exactly objetivo so the ratio stays at base.
TEST(Canal, CarriesA1kHzSineCleanly) {
  Banco b;
  b.entrada->abrir(44100);
  const auto seno = prueba::seno(1000, 44100, 44100 * 3);
  std::size_t usado = 4410 + 884;
  b.entrada->empujar(std::span(seno).first(usado));
  std::vector<float> salida;
  Trama t;
  while (usado + 1000 < seno.size()) {
    ASSERT_TRUE(b.canal.leer(t, true));
    salida.insert(salida.end(), t.begin(), t.end());
    const std::size_t n = b.canal.necesita();  // what the next frame takes: objetivo stays behind
    b.entrada->empujar(std::span(seno).subspan(usado, n));
    usado += n;
  }
  EXPECT_EQ(b.canal.correccion, 1.0);
  const double snr = prueba::snr_db(std::span(salida).subspan(960), 1000);
  std::cout << "[ medida ] SNR del canal a 1000 Hz: " << snr << " dB\n";
  EXPECT_GE(snr, 80.0);
}

TEST(Canal, SteadyStateAllocatesNothing) {
  Banco b;
  b.entrada->abrir(44100);
  std::vector<float> bloque(441, 0.25f);
  Trama t;
  for (int i = 0; i < 200; ++i) {  // prime and let the ring's storage settle
    b.entrada->empujar(bloque);
    b.entrada->empujar(bloque);
    b.canal.leer(t, true);
  }
  const std::size_t antes = prueba::asignaciones();
  for (int i = 0; i < 1000; ++i) {
    b.entrada->empujar(bloque);
    b.entrada->empujar(bloque);
    ASSERT_TRUE(b.canal.leer(t, true));
  }
  EXPECT_EQ(prueba::asignaciones(), antes);
}

}  // namespace
}  // namespace mezclador
