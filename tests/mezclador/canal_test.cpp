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
using Instante = std::chrono::steady_clock::time_point;

// A device delivering what it captured, on a clock the test moves: each push arrives as many
// samples' time after the one before as it holds, so every push of 1 ms or more is a delivery of
// its own, and reads fall due when the newest samples arrived.
struct Banco {
  std::shared_ptr<Entrada> entrada = Entrada::nueva();
  Canal canal{entrada};
  Instante reloj{std::chrono::hours(1)};
  float siguiente = 1;  // samples are numbered, so a test can tell which ones were taken

  void avanzar(std::size_t muestras) {
    const auto f = std::max<std::uint32_t>(entrada->frecuencia.load(), 1);
    reloj += std::chrono::nanoseconds(std::int64_t(muestras) * 1'000'000'000 / f);
  }
  void entregar(std::span<const float> muestras) {
    avanzar(muestras.size());
    entrada->empujar(muestras, reloj);
  }
  void empujar(std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = siguiente++;
    entregar(v);
  }
  // Reads one frame; a false result must come with 960 zeros, whatever was in the frame.
  bool leer(bool recortar = true, Trama* trama = nullptr) {
    Trama t;
    t.fill(std::nanf(""));
    const bool ok = canal.leer(t, recortar, reloj);
    if (!ok) {
      for (float x : t) EXPECT_EQ(x, 0.0f);
    }
    if (trama) *trama = t;
    return ok;
  }
  // Deliveries of `n` until a read delivers a frame, a read every 20 ms; false if none within 2 s.
  bool cebar(std::size_t n) {
    const std::size_t por_trama = std::max<std::size_t>(entrada->frecuencia.load() / 50, 1);
    std::size_t llegadas = 0;
    for (int i = 0; i < 100; ++i) {
      for (; llegadas < por_trama; llegadas += n) empujar(n);
      llegadas -= por_trama;
      if (leer()) return true;
    }
    return false;
  }
  // The level the steering holds at 100 ms, read now.
  std::int64_t nivel() const { return canal.nivel(entrada->pendientes(), reloj); }
};

// A device delivering 10 ms every 10 ms, read every 20 ms: the stream starts inside the frame
// at which the level reaches 100 ms, behind zeros, and leaves the level at exactly 100 ms.
TEST(Canal, StartsWhereTheSteeringHoldsTheLevel) {
  Banco b;
  EXPECT_FALSE(b.leer());  // rate 0: no resampler
  EXPECT_FALSE(b.canal.remuestreador.has_value());
  b.entrada->abrir(48000);
  for (int i = 0; i < 5; ++i) {
    b.empujar(480);
    b.empujar(480);
    EXPECT_FALSE(b.leer());
  }
  EXPECT_FALSE(b.canal.cebado);
  b.empujar(480);  // 5280 held, half a delivery less: 5040, 240 beyond 100 ms
  Trama t;
  ASSERT_TRUE(b.leer(true, &t));
  EXPECT_TRUE(b.canal.cebado);
  // The frame's 962 samples of input (the interpolation's two beyond its end included) are
  // 962 - 240 zeros, then the first samples, at the ratio of the rates (1).
  EXPECT_EQ(t[721], 0.0f);
  EXPECT_FLOAT_EQ(t[722], 1.0f);
  EXPECT_FLOAT_EQ(t[959], 238.0f);
  EXPECT_EQ(b.nivel(), 4800);
}

TEST(Canal, At44100Takes882AndWrites960) {
  Banco b;
  b.entrada->abrir(44100);
  ASSERT_TRUE(b.cebar(441));
  const std::size_t antes = b.entrada->pendientes();
  ASSERT_TRUE(b.leer());
  EXPECT_EQ(antes - b.entrada->pendientes(), 882u);
  EXPECT_EQ(b.canal.frecuencia, 44100u);
  EXPECT_DOUBLE_EQ(b.canal.remuestreador->razon_base(), 48000.0 / 44100.0);
}

TEST(Canal, UnderrunPrimesAgain) {
  Banco b;
  b.entrada->abrir(48000);
  ASSERT_TRUE(b.cebar(480));
  int entregadas = 0;
  while (b.leer()) ++entregadas;
  EXPECT_EQ(entregadas, 5);  // 5040 held after the start feed five frames of about 960
  EXPECT_FALSE(b.canal.cebado);
  b.empujar(2000);  // more than one frame needs, less than 100 ms
  EXPECT_FALSE(b.leer());
  ASSERT_TRUE(b.cebar(480));
  EXPECT_EQ(b.nivel(), 4800);
}

// 300 ms beyond the 100 ms level: more than the steering (1 ms a second) absorbs in minutes.
TEST(Canal, TrimsOnlyBeyond400MsAndOnlyWhenAsked) {
  Banco b;
  b.entrada->abrir(48000);
  b.empujar(48000 * 3);
  ASSERT_TRUE(b.leer(false));
  EXPECT_EQ(b.entrada->pendientes(), 48000u * 3 - 962);
  EXPECT_EQ(b.canal.recortadas, 0u);

  Banco c;
  c.entrada->abrir(48000);
  c.empujar(19440 - 480);
  c.empujar(480);  // held 19440, half a delivery less: exactly 400 ms, not more than it
  ASSERT_TRUE(c.leer(true));
  EXPECT_EQ(c.entrada->pendientes(), 19440u - 962);
  EXPECT_EQ(c.canal.recortadas, 0u);
  c.empujar(1446);  // held 19924, less 723: one sample beyond 400 ms
  ASSERT_EQ(c.nivel(), 19201);
  // Cut to where the frame leaves the level at 100 ms: 4800 + 723 after the frame's 960 (the
  // first frame took the interpolation's two more).
  const float primera_de_las_ultimas = c.siguiente - (4800 + 723 + 960);
  ASSERT_TRUE(c.leer(true));
  EXPECT_EQ(c.canal.acumulado.size(), 960u);
  EXPECT_EQ(c.entrada->pendientes(), 4800u + 723);
  EXPECT_EQ(c.nivel(), 4800);
  EXPECT_EQ(c.canal.acumulado.front(), primera_de_las_ultimas);
  EXPECT_EQ(c.canal.recortadas, 19924u - (4800 + 723 + 960));  // counted for the engine's log
}

// Deliveries in bunches, as a sound server's connection served every 40 or 100 ms gives them,
// and the engine reading a frame or five at a time: the stream starts at the wait it keeps, so
// the steering has nothing to absorb and a sample's wait from its capture to its frame is the
// same in its first second as after minutes. Starting once 100 ms was held put a stream fed
// 100 ms at a time up to 50 ms off, which took the steering minutes at a shifted pitch.
struct Entregas {
  const char* nombre;
  int cada_ms;        // a delivery this often
  int fragmento_ms;   // of whole fragments produced this often (0: everything since the last)
  int primera_ms;     // the first delivery's length (0: a whole one)
  int tramas_por_lectura;
  double tolerancia_ms;
};

void PrintTo(const Entregas& e, std::ostream* o) { *o << e.nombre; }

class Arranque : public testing::TestWithParam<Entregas> {};

TEST_P(Arranque, EmpiezaConLaEsperaQueMantiene) {
  const Entregas& e = GetParam();
  Banco b;
  b.entrada->abrir(48000);
  constexpr int kTotalMs = 150'000;
  std::vector<float> bloque(48 * 400);
  long capturadas = 0;  // samples are numbered by their capture
  double desde_ms = 0;  // capture of sample 0
  int listo = 0;        // fragments produced up to here
  bool cebado = false;
  long vencidas = 0;
  int cebado_en = 0;
  double al_principio = 0, al_final = 0;
  int n_principio = 0, n_final = 0;
  Trama t;
  for (int ms = 7; ms < kTotalMs; ++ms) {
    if (ms % e.cada_ms == 7 % e.cada_ms) {
      int largo = e.fragmento_ms ? 0 : e.cada_ms;
      for (; e.fragmento_ms && listo + e.fragmento_ms <= ms; listo += e.fragmento_ms) largo += e.fragmento_ms;
      if (largo == 0) continue;
      if (capturadas == 0 && e.primera_ms) largo = e.primera_ms;
      // A delivery's newest sample was captured as it arrived, or when its last fragment ended.
      if (capturadas == 0) desde_ms = (e.fragmento_ms ? listo : ms) - largo;
      for (int i = 0; i < 48 * largo; ++i) bloque[std::size_t(i)] = float(capturadas + i);
      b.entrada->empujar(std::span(bloque).first(std::size_t(48 * largo)), Instante{std::chrono::hours(1)} + std::chrono::milliseconds(ms));
      capturadas += 48 * largo;
    }
    if (ms % (20 * e.tramas_por_lectura) != 13) continue;
    for (; (vencidas + 1) * 20 <= ms; ++vencidas) {
      const int vence = int(vencidas + 1) * 20;
      if (!b.canal.leer(t, true, Instante{std::chrono::hours(1)} + std::chrono::milliseconds(vence))) {
        ASSERT_FALSE(cebado) << "underrun at " << vence << " ms";
        continue;
      }
      if (!cebado) {
        cebado = true;
        cebado_en = vence;
        continue;
      }
      const double espera = vence - (desde_ms + t[0] / 48.0);  // from capture to frame
      if (vence - cebado_en >= 200 && vence - cebado_en < 1200) al_principio += espera, ++n_principio;
      if (vence >= kTotalMs - 10'000) al_final += espera, ++n_final;
    }
  }
  ASSERT_GT(n_principio, 0);
  ASSERT_GT(n_final, 0);
  const double principio = al_principio / n_principio, final = al_final / n_final;
  std::cout << "[ medida ] espera al principio " << principio << " ms, tras 150 s " << final << " ms\n";
  EXPECT_NEAR(principio, final, e.tolerancia_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Canal, Arranque,
    testing::Values(Entregas{"CadaDiezMs", 10, 0, 0, 1, 1.0}, Entregas{"Cada40MsLeidasDeCincoEnCinco", 40, 0, 0, 5, 1.0},
                    Entregas{"Cada100Ms", 100, 0, 0, 1, 1.0}, Entregas{"Cada100MsLeidasDeCincoEnCinco", 100, 0, 0, 5, 1.0},
                    // A first delivery of 30 ms: the stream is taken for one of 30 ms bunches until
                    // the next arrives, and starts a little early.
                    Entregas{"Cada100MsLaPrimeraCorta", 100, 0, 30, 5, 10.0},
                    // Fragments of 40 ms, two or three per delivery every 100 ms.
                    Entregas{"FragmentosDe40MsCada100Ms", 100, 40, 0, 5, 2.0}),
    [](const auto& i) { return std::string(i.param.nombre); });

// A stall of the whole process (the recorder stopped for 1.5 s): nothing read, nothing delivered,
// then the server hands over everything it kept, block after block, in one turn or over several
// 30 ms apart. The trim cuts the
// burst back to where the steering holds the level at the rhythm of the deliveries, not of the
// burst: each sample then waits from its capture to its frame as long as before the stall, and two
// sources delivered at different paces stay aligned.
struct Paron {
  const char* nombre;
  int cada_ms;  // a delivery this often, in blocks of this much
  int tramas_por_lectura;
  int turnos = 1;  // the backlog handed over in this many turns
};

void PrintTo(const Paron& p, std::ostream* o) { *o << p.nombre; }

class TrasUnParon : public testing::TestWithParam<Paron> {};

TEST_P(TrasUnParon, LaRafagaSeRecortaALaEsperaDeAntes) {
  const Paron& p = GetParam();
  Banco b;
  b.entrada->abrir(48000);
  constexpr int kParonDesde = 20'000, kParonHasta = 21'500, kTotalMs = 24'000;
  const Instante cero{std::chrono::hours(1)};
  std::vector<float> bloque(48 * std::size_t(p.cada_ms));
  long capturadas = 0;  // sample n was captured at n / 48 ms
  long vencidas = 0;
  double antes = 0, despues = 0;
  int n_antes = 0, n_despues = 0;
  Trama t;
  for (int ms = 0; ms < kTotalMs; ++ms) {
    const bool parado = ms >= kParonDesde && ms < kParonHasta;
    // Every whole block captured by now, delivered as it ends; after the stall, the backlog up to
    // its share of each turn.
    const int turno = (ms - kParonHasta) / 30;
    const long hasta = ms >= kParonHasta && turno < p.turnos
                           ? kParonDesde + long(kParonHasta - kParonDesde) * (turno + 1) / p.turnos
                           : ms;
    if (!parado)
      for (; (capturadas + long(bloque.size())) / 48 <= hasta; capturadas += long(bloque.size())) {
        for (std::size_t i = 0; i < bloque.size(); ++i) bloque[i] = float(capturadas + long(i));
        b.entrada->empujar(bloque, cero + std::chrono::milliseconds(ms));
      }
    if (parado || ms % (20 * p.tramas_por_lectura) != 13) continue;
    // Frames due during the stall are the engine's gap: it goes on from the newest.
    if (ms >= kParonHasta && vencidas * 20 < kParonHasta - 20) vencidas = ms / 20 - 1;
    for (; (vencidas + 1) * 20 <= ms; ++vencidas) {
      const int vence = int(vencidas + 1) * 20;
      const bool ultima = (vencidas + 2) * 20 > ms;
      if (!b.canal.leer(t, ultima, cero + std::chrono::milliseconds(vence)) || t[0] == 0) continue;
      const double espera = vence - t[0] / 48.0;  // from capture to frame
      if (vence >= kParonDesde - 5000 && vence < kParonDesde) antes += espera, ++n_antes;
      if (vence >= kParonHasta + 1000) despues += espera, ++n_despues;
    }
  }
  ASSERT_GT(n_antes, 0);
  ASSERT_GT(n_despues, 0);
  EXPECT_GT(b.canal.recortadas, 48u * 1000);  // the burst was cut
  std::cout << "[ medida ] espera antes del parón " << antes / n_antes << " ms, después " << despues / n_despues << " ms\n";
  EXPECT_NEAR(despues / n_despues, antes / n_antes, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Canal, TrasUnParon,
                         testing::Values(Paron{"Cada10Ms", 10, 1}, Paron{"Cada50MsLeidasDeCincoEnCinco", 50, 5},
                                         Paron{"Cada100Ms", 100, 1}, Paron{"Cada170MsLeidasDeCincoEnCinco", 170, 5},
                                         Paron{"Cada10MsEnCuatroTurnos", 10, 1, 4},
                                         Paron{"Cada50MsEnTresTurnosLeidasDeCincoEnCinco", 50, 5, 3},
                                         Paron{"Cada100MsEnCincoTurnos", 100, 1, 5}),
                         [](const auto& i) { return std::string(i.param.nombre); });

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

  Banco c;  // and the other way: a ring drained a sample a frame below the level
  c.entrada->abrir(48000);
  ASSERT_TRUE(c.cebar(480));
  for (int i = 0; i < 3000; ++i) {
    c.empujar(c.canal.acumulado.size() - 1);
    ASSERT_TRUE(c.leer());
    ASSERT_LE(c.canal.correccion, 1.001);
  }
  EXPECT_GT(c.canal.correccion, 1.0);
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
    b.entregar(std::span(bloque).first(n));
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
      const long desvio = long(b.nivel()) - long(objetivo);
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
  // Deliveries of what a frame takes, and before them what leaves the level at exactly 100 ms
  // once the first frame has taken its share: the ratio then never moves.
  // (The first frame takes 884: two more for the interpolation's start.)
  std::size_t usado = 4853 + 882;
  b.entregar(std::span(seno).first(4853));
  b.entregar(std::span(seno).subspan(4853, 882));
  std::vector<float> salida;
  Trama t;
  while (usado + 1000 < seno.size()) {
    ASSERT_TRUE(b.canal.leer(t, true, b.reloj));
    salida.insert(salida.end(), t.begin(), t.end());
    const std::size_t n = b.canal.necesita();  // what the next frame takes: objetivo stays behind
    ASSERT_EQ(n, 882u);
    b.entregar(std::span(seno).subspan(usado, n));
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
    b.entregar(bloque);
    b.entregar(bloque);
    b.canal.leer(t, true, b.reloj);
  }
  const std::size_t antes = prueba::asignaciones();
  for (int i = 0; i < 1000; ++i) {
    b.entregar(bloque);
    b.entregar(bloque);
    ASSERT_TRUE(b.canal.leer(t, true, b.reloj));
  }
  EXPECT_EQ(prueba::asignaciones(), antes);
}

}  // namespace
}  // namespace mezclador
