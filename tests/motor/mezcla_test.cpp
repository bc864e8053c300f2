// The mix with fixed input frames: levels, ducking, muting, limiter.
#include "motor/mezcla.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace motor {
namespace {

using Trama = std::array<float, kMuestrasTrama>;

Trama constante(float v) {
  Trama t;
  t.fill(v);
  return t;
}

// A square wave of amplitude a has level 20·log10(a).
Trama de_nivel(float dbfs) {
  Trama t;
  // Inverts the decibel formula: -20 gives an amplitude of 0.1, -30 about 0.0316 and -60 gives
  // 0.001.
  const float a = std::pow(10.0f, dbfs / 20.0f);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = (i % 2) ? a : -a;
  return t;
}

// Holds one mixer across calls, so gains, holds and limiter state carry over from frame to frame.
// A test that needs a fresh state needs a new bench. The default flags are the ones under which
// ducking can happen.
struct Banco {
  Mezcla m;
  Trama salida{};
  bool sistema_activo = true;
  bool altavoces = true;
  bool silenciado = false;

  void trama(const Trama& micro, const Trama& sistema) {
    m.mezclar({micro, sistema, nivel(micro), nivel(sistema), sistema_activo, altavoces, silenciado}, salida);
  }
};

TEST(Nivel, SueloCeroYNan) {
  // The floor is a clamp: 1e-9 would be -180 dB by the formula, yet it reads the same as pure
  // zero. NaN is not clamped but comes through as NaN.
  EXPECT_EQ(nivel(constante(0.0f)), kSuelo);
  EXPECT_EQ(nivel(constante(1e-9f)), kSuelo);
  EXPECT_NEAR(nivel(constante(0.5f)), -6.0206f, 1e-4);
  EXPECT_TRUE(std::isnan(nivel(constante(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(Mezcla, SilencioNoAgachaYLasRetencionesBajanACero) {
  Banco b;
  b.m.retencion_voz = 3;
  b.m.retencion_sonido = 2;
  // Four frames outlast the longer hold of 3, so the last ones run with holds already at zero and
  // would expose a count going below it.
  for (int i = 0; i < 4; ++i) b.trama(constante(0), constante(0));
  EXPECT_EQ(b.m.retencion_voz, 0u);
  EXPECT_EQ(b.m.retencion_sonido, 0u);
  EXPECT_EQ(b.m.ganancia_eco, 1.0f);
  EXPECT_EQ(nivel(b.salida), kSuelo);
}

TEST(Mezcla, AgachaEn60msVuelveEn2msYRetiene15Tramas) {
  Banco b;
  const Trama sistema = de_nivel(-30), callado = de_nivel(-60), voz = de_nivel(-20);
  b.trama(callado, sistema);  // 960 samples of the 2880-sample fall
  // The step is (1 - 0.31622779) / 2880, so one frame brings the gain down to about 0.772.
  EXPECT_NEAR(b.m.ganancia_eco, 1.0f - 960 * 0.00023742090f, 1e-4);
  b.trama(callado, sistema);
  EXPECT_GT(b.m.ganancia_eco, 0.3163f);
  b.trama(callado, sistema);  // 2880 samples: down, but for float rounding of the steps
  EXPECT_NEAR(b.m.ganancia_eco, 0.31622779f, 1e-4);
  b.trama(callado, sistema);
  // Exact equality holds here because the extra frame clamps the gain to its floor, removing the
  // rounding left by the 2880 steps.
  EXPECT_EQ(b.m.ganancia_eco, 0.31622779f);

  // Speech above -50 dBFS and above the computer audio minus 6 dB: back up within 96 samples.
  Mezcla antes = b.m;
  std::vector<float> una(96);
  Trama voz_trama = voz;
  // Runs on a copy, so the bench itself stays ducked for the next check. The levels come from the
  // full frames although just 96 samples are mixed; the voice at -20 clears both -50 and -30 - 6 =
  // -36.
  antes.mezclar({std::span<const float>(voz_trama).first(96), std::span<const float>(sistema).first(96),
                 nivel(voz), nivel(sistema), true, true, false},
                una);
  EXPECT_FLOAT_EQ(antes.ganancia_eco, 1.0f);

  b.trama(voz, sistema);
  EXPECT_EQ(b.m.retencion_voz, 15u);
  // The speech frame is itself the first of the 15 held frames, so 14 quiet ones keep full gain
  // and the next one ducks.
  for (int i = 0; i < 14; ++i) {
    b.trama(callado, sistema);
    EXPECT_EQ(b.m.ganancia_eco, 1.0f) << i;
  }
  b.trama(callado, sistema);  // hold over: ducking starts again
  EXPECT_LT(b.m.ganancia_eco, 1.0f);
}

TEST(Mezcla, ConAuricularesNoAgacha) {
  Banco b;
  // These are levels that duck through loudspeakers, so this flag alone must prevent it.
  b.altavoces = false;
  for (int i = 0; i < 5; ++i) b.trama(de_nivel(-60), de_nivel(-30));
  EXPECT_EQ(b.m.ganancia_eco, 1.0f);
}

TEST(Mezcla, SilenciarYDesilenciarEn10ms) {
  Banco b;
  b.sistema_activo = false;
  const Trama micro = constante(0.25f), nada = constante(0.0f);
  b.silenciado = true;
  b.trama(micro, nada);
  // The ramp steps before it multiplies: the first sample is already 1/480 down, and sample 479
  // takes the 480th step to exactly zero.
  EXPECT_NEAR(b.salida[0], 0.25f * (1 - 1 / 480.0f), 1e-6);
  EXPECT_NEAR(b.salida[478], 0.25f / 480.0f, 1e-4);
  EXPECT_EQ(b.salida[479], 0.0f);
  EXPECT_EQ(b.m.ganancia_silencio, 0.0f);
  b.silenciado = false;
  b.trama(micro, nada);
  EXPECT_NEAR(b.salida[239], 0.125f, 1e-4);
  EXPECT_FLOAT_EQ(b.salida[479], 0.25f);
  // The computer audio is never muted.
  b.silenciado = true;
  b.sistema_activo = true;
  b.trama(micro, constante(0.5f));
  b.trama(micro, constante(0.5f));
  // What remains is 0.5 * 0.8, the computer audio's fixed weight; the microphone's ramp ended in
  // the first of these two frames.
  EXPECT_FLOAT_EQ(b.salida[959], 0.4f);
}

TEST(Mezcla, LimitadorCortaAlInstanteYRecuperaPocoAPoco) {
  Banco b;
  b.sistema_activo = false;
  Trama micro = constante(0.0f);
  micro[0] = 2.0f;
  b.trama(micro, constante(0.0f));
  EXPECT_FLOAT_EQ(b.salida[0], 0.8912509f);
  const float g0 = 0.8912509f / 2.0f;
  const float g1 = g0 + (1 - g0) * 0.0005f;
  // Replays the recovery sample by sample in float, because a closed formula would round
  // differently. Each of the 959 samples after the peak closes 0.0005 of the remaining distance to
  // 1.
  EXPECT_FLOAT_EQ(b.m.limitador, [&] {
    float g = g0;
    for (int i = 1; i < 960; ++i) g += (1 - g) * 0.0005f;
    return g;
  }());
  micro[0] = 0.0f;
  micro[1] = 0.1f;
  // A new bench is needed because the first one's limiter is still recovering.
  Banco c;
  c.sistema_activo = false;
  Trama pico = constante(0.0f);
  pico[0] = 2.0f;
  pico[1] = 0.1f;
  c.trama(pico, constante(0.0f));
  // Recovery steps before the sample is scaled, so the sample right after the peak gets g1, not
  // g0.
  EXPECT_FLOAT_EQ(c.salida[1], 0.1f * g1);
}

// At rest (here ducked, through loudspeakers, with no one speaking) the mix is the plain weighted
// sum, to the bit, until a sample reaches the ceiling; from there the limiter acts as always.
TEST(Mezcla, EnReposoEsLaSumaExactaHastaQueUnaMuestraLlegaAlTecho) {
  Banco b;
  // Starts at the ducking floor so the gain has no ramp to run. The microphone peaks at 0.002,
  // about -54 dBFS, which is too quiet to count as speech and lift it.
  b.m.ganancia_eco = 0.31622779f;
  b.m.retencion_sonido = 8;
  Trama micro, sistema;
  for (std::size_t i = 0; i < micro.size(); ++i) {
    micro[i] = 0.002f * std::sin(0.01f * static_cast<float>(i));
    sistema[i] = 0.2f * std::cos(0.013f * static_cast<float>(i));
  }
  // Weighted, this is about 1.2, the one sample above the 0.8912509 ceiling.
  sistema[500] = 1.5f;
  b.trama(micro, sistema);
  ASSERT_EQ(b.m.ganancia_eco, 0.31622779f);
  for (std::size_t i = 0; i < 500; ++i) ASSERT_EQ(b.salida[i], sistema[i] * 0.8f + micro[i] * 0.31622779f * 1.0f) << i;
  const float x = sistema[500] * 0.8f + micro[500] * 0.31622779f;
  // Written as a product with the quotient, not as the ceiling itself, since the comparison is
  // exact and the two may differ in the last bit.
  EXPECT_EQ(b.salida[500], x * (0.8912509f / x));
  const float g = 0.8912509f / x + (1 - 0.8912509f / x) * 0.0005f;
  EXPECT_EQ(b.salida[501], (sistema[501] * 0.8f + micro[501] * 0.31622779f) * g);
  EXPECT_LT(b.m.limitador, 1.0f);
}

TEST(Medida, MaximosSinNanYFlagsConY) {
  Medida a{-30, -40, -120, true, false};
  // The NaN must leave the earlier -40 in place, while the louder -20 and -50 replace -30 and
  // -120.
  a.acumular({-20, std::numeric_limits<float>::quiet_NaN(), -50, false, false});
  EXPECT_EQ(a.dbfs, -20);
  EXPECT_EQ(a.micro_dbfs, -40);
  EXPECT_EQ(a.sistema_dbfs, -50);
  EXPECT_FALSE(a.cero);
}

}  // namespace
}  // namespace motor
