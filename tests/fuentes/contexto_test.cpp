// The downmix of a device's callback, and what it tells the capture loop.
#include "fuentes/contexto.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fuentes/puerto.h"

namespace fuentes::captura {
namespace {

std::vector<float> sacar(mezclador::Entrada& e) {
  std::vector<float> r(e.pendientes());
  e.sacar(r);
  return r;
}

struct Mezcla : ::testing::Test {
  std::shared_ptr<mezclador::Entrada> entrada = mezclador::Entrada::nueva();
  Contexto c{entrada};
  Mezcla() { entrada->abrir(48000); }
};

TEST_F(Mezcla, DosBuferesMonoDanSuMedia) {
  const std::vector<float> a(4, 0.5f), b(4, 0.3f);
  const Bufer buferes[] = {{a.data(), 1, 16}, {b.data(), 1, 16}};
  al_llegar(c, buferes);
  for (float x : sacar(*entrada)) EXPECT_FLOAT_EQ(x, 0.4f);
  EXPECT_EQ(c.total.load(), 4u);
}

TEST_F(Mezcla, UnBuferEstereoDaLaMediaDeIzquierdaYDerecha) {
  const std::vector<float> lr{1.0f, 0.0f, 0.2f, -0.6f, -1.0f, -1.0f};
  const Bufer b{lr.data(), 2, 24};
  al_llegar(c, std::span<const Bufer>(&b, 1));
  const auto m = sacar(*entrada);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_FLOAT_EQ(m[0], 0.5f);
  EXPECT_FLOAT_EQ(m[1], -0.2f);
  EXPECT_FLOAT_EQ(m[2], -1.0f);
}

TEST_F(Mezcla, SoloCerosAvanzanElTotalYNadaMas) {
  const std::vector<float> sonido(10, 0.1f), ceros(20, 0.0f);
  al_llegar(c, std::span<const Bufer>(std::array{Bufer{sonido.data(), 1, 40}}));
  al_llegar(c, std::span<const Bufer>(std::array{Bufer{ceros.data(), 2, 80}}));
  EXPECT_EQ(c.total.load(), 20u);
  EXPECT_EQ(c.ultimo_sonido.load(), 10u);
  EXPECT_TRUE(c.con_sonido.load());

  Contexto mudo{entrada};
  al_llegar(mudo, std::span<const Bufer>(std::array{Bufer{ceros.data(), 2, 80}}));
  EXPECT_EQ(mudo.total.load(), 10u);
  EXPECT_EQ(mudo.ultimo_sonido.load(), 0u);
  EXPECT_FALSE(mudo.con_sonido.load());
}

TEST_F(Mezcla, LasTramasLasDaElPrimerBuferConDatosYLosDemasNoDesbordan) {
  const std::vector<float> vacio, largo(6, 0.6f), corto(2, 0.3f);
  // The first buffer has no channels; the second sets 6 frames; the third holds only 2 of them.
  const Bufer buferes[] = {{vacio.data(), 0, 0}, {largo.data(), 1, 24}, {corto.data(), 1, 8}};
  al_llegar(c, buferes);
  const auto m = sacar(*entrada);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_FLOAT_EQ(m[0], 0.45f);
  EXPECT_FLOAT_EQ(m[5], 0.3f);
}

// Long buffers go through the vectorized blocks and a tail: the same mean, bit for bit, as a
// frame-by-frame sum, and one non-zero sample in any channel, anywhere, counts as sound.
TEST(MezclaLarga, IgualQueTramaATramaYUnaMuestraSueltaEsSonido) {
  for (const std::uint32_t n : {1u, 2u, 3u}) {
    for (const std::size_t tramas : {8u, 37u, 600u}) {
      std::vector<float> d(tramas * n);
      for (std::size_t i = 0; i < d.size(); ++i) d[i] = 0.37f * std::sin(0.11f * static_cast<float>(i));
      auto entrada = mezclador::Entrada::nueva();
      entrada->abrir(48000);
      Contexto c{entrada};
      const Bufer b{d.data(), n, static_cast<std::uint32_t>(d.size() * 4)};
      al_llegar(c, std::span<const Bufer>(&b, 1));
      const auto m = sacar(*entrada);
      ASSERT_EQ(m.size(), tramas);
      for (std::size_t i = 0; i < tramas; ++i) {
        float suma = 0.0f;
        for (std::size_t k = 0; k < n; ++k) suma += d[i * n + k];
        ASSERT_EQ(m[i], suma * (1.0f / static_cast<float>(n))) << n << " canales, trama " << i;
      }

      for (const std::size_t donde : {std::size_t{0}, d.size() / 2 + 1, d.size() - 1}) {
        std::vector<float> casi(d.size(), 0.0f);
        casi[donde] = -1e-30f;
        Contexto s{entrada};
        const Bufer u{casi.data(), n, static_cast<std::uint32_t>(casi.size() * 4)};
        al_llegar(s, std::span<const Bufer>(&u, 1));
        EXPECT_TRUE(s.con_sonido.load()) << n << " canales, " << tramas << " tramas, muestra " << donde;
      }
    }
  }
}

// A microphone on one input of a many-input interface, a stereo microphone, and what the
// computer plays: a 440 Hz tone at 0.25, its level in the mono mix after a second to settle.
TEST(MezclaPorCanal, CadaSenalASuNivelYElAudioDelEquipoPromediado) {
  struct Caso {
    const char* nombre;
    std::uint32_t canales;
    bool por_canal;
    bool en_todos;    // the tone on every channel (stereo microphone), else on the first only
    double ruido;     // white noise on the other channels
    double esperado;  // expected level of the tone, dB against its own
  };
  const Caso casos[] = {
      {"micro en la entrada 1 de 2", 2, true, false, 0.0, 0.0},
      {"micro en la entrada 1 de 8, las demás con ruido a -60 dB", 8, true, false, 0.001, 0.0},
      {"micro estéreo", 2, true, true, 0.0, 0.0},
      {"audio del equipo: la media", 2, false, false, 0.0, -6.02},
  };
  for (const Caso& k : casos) {
    auto entrada = mezclador::Entrada::nueva();
    entrada->abrir(48000);
    Contexto c{entrada, k.por_canal};
    constexpr std::size_t kTramas = 1920;  // 40 ms, as the server delivers
    std::vector<float> d(kTramas * k.canales);
    std::uint32_t semilla = 1;
    double e = 0, tono = 0;
    for (std::size_t bloque = 0; bloque < 100; ++bloque) {
      for (std::size_t i = 0; i < kTramas; ++i) {
        const double t = static_cast<double>(bloque * kTramas + i) / 48000.0;
        const float x = static_cast<float>(0.25 * std::sin(2 * 3.14159265358979 * 440 * t));
        for (std::uint32_t ch = 0; ch < k.canales; ++ch) {
          semilla = semilla * 1664525u + 1013904223u;
          const double r = (static_cast<double>(semilla >> 8) / 16777216.0 - 0.5) * 2 * std::sqrt(3.0) * k.ruido;
          d[i * k.canales + ch] = ch == 0 || k.en_todos ? x : static_cast<float>(r);
        }
      }
      const Bufer b{d.data(), k.canales, static_cast<std::uint32_t>(d.size() * 4)};
      al_llegar(c, std::span<const Bufer>(&b, 1));
      const auto m = sacar(*entrada);
      if (bloque < 25) continue;  // a second to settle
      for (std::size_t i = 0; i < m.size(); ++i) {
        const double t = static_cast<double>(bloque * kTramas + i) / 48000.0;
        const double x = 0.25 * std::sin(2 * 3.14159265358979 * 440 * t);
        e += m[i] * x;
        tono += x * x;
      }
    }
    // The tone's share of the mix (a projection, so the noise hardly counts), in dB.
    const double nivel = 20 * std::log10(e / tono);
    EXPECT_NEAR(nivel, k.esperado, 1.0) << k.nombre;
  }
}

TEST_F(Mezcla, SinCanalesNiDatosNoHaceNada) {
  const Bufer b{nullptr, 2, 64};
  al_llegar(c, std::span<const Bufer>(&b, 1));
  al_llegar(c, {});
  EXPECT_EQ(c.total.load(), 0u);
  EXPECT_EQ(entrada->pendientes(), 0u);
}

TEST(Puerto, AltavocesOCascosPorTipoYSiNoPorNombre) {
  struct Caso {
    TipoDePuerto tipo;
    const char* nombre;
    std::optional<bool> altavoces;
  };
  const Caso casos[] = {
      {TipoDePuerto::Altavoz, "analog-output-headphones", true},  // the type decides
      {TipoDePuerto::Auriculares, "", false},
      {TipoDePuerto::Cascos, "", false},
      {TipoDePuerto::Auricular, "", false},
      {TipoDePuerto::ManosLibres, "", false},
      {TipoDePuerto::Desconocido, "analog-output-speaker", true},
      {TipoDePuerto::Desconocido, "[Out] Headphones", false},
      {TipoDePuerto::Otro, "headset-output", false},
      {TipoDePuerto::Otro, "hdmi-output-0", std::nullopt},
      {TipoDePuerto::Desconocido, "", std::nullopt},
  };
  for (const Caso& c : casos) EXPECT_EQ(altavoces_de_puerto(c.tipo, c.nombre), c.altavoces) << c.nombre;
}

}  // namespace
}  // namespace fuentes::captura
