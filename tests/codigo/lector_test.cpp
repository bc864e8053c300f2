#include "codigo/lector.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "muestras.h"

namespace codigo {
namespace {

// Every second 0..n-1 found once, at its window's start (within 5 ms), on a multiple of 60.
void espero_segundos(const std::vector<Lectura>& l, std::size_t n, bool sistema, std::uint64_t desde = 0) {
  ASSERT_EQ(l.size(), n);
  const double mitad = sistema ? 24000 : 0;
  for (std::size_t k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(l[k].segundo, (desde + k) % 65536);
    EXPECT_EQ(l[k].sistema, sistema);
    EXPECT_NEAR(double(l[k].posicion), double(k * kFrecuencia) + mitad, 240.0);
    EXPECT_EQ(l[k].posicion % 60, 0u);
  }
}

TEST(Lector, EachChannelAlone) {
  for (const bool sistema : {false, true}) {
    const auto v = prueba::canal(sistema, 0, 6);
    espero_segundos(lecturas(v, sistema), 6, sistema);
    EXPECT_TRUE(lecturas(v, !sistema).empty());  // the other channel's tones are absent
  }
}

TEST(Lector, TheMixOfBothSources) {
  const auto v = prueba::mezcla(6);
  espero_segundos(lecturas(v, false), 6, false);
  espero_segundos(lecturas(v, true), 6, true);
}

TEST(Lector, AsJsonWithMilliseconds) {
  const auto v = prueba::mezcla(3);
  const comun::Json j = leer(v, true);
  ASSERT_EQ(j.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(j[k]["segundo"], k);
    EXPECT_NEAR(j[k]["ms"].get<double>(), 500.0 + 1000.0 * k, 5.0);
    EXPECT_EQ(j[k].size(), 2u);
  }
  EXPECT_EQ(leer(std::span<const float>(), false), comun::Json::array());
}

// The mix through Opus at 48 kbit/s and back, as a recording would be.
TEST(Lector, SurvivesOpus) {
  auto v = prueba::mezcla(8);
  v.resize(v.size() + 9600, 0.0f);  // the recording goes on a little after the last word
  int error = 0;
  OpusEncoder* cod = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  ASSERT_EQ(error, OPUS_OK);
  OpusDecoder* dec = opus_decoder_create(48000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  opus_encoder_ctl(cod, OPUS_SET_BITRATE(48000));
  opus_encoder_ctl(cod, OPUS_SET_VBR(0));
  opus_int32 adelanto = 0;
  opus_encoder_ctl(cod, OPUS_GET_LOOKAHEAD(&adelanto));
  std::vector<float> decodificado;
  unsigned char paquete[1500];
  float trama[960];
  for (std::size_t i = 0; i + 960 <= v.size(); i += 960) {
    const int n = opus_encode_float(cod, v.data() + i, 960, paquete, sizeof paquete);
    ASSERT_GT(n, 0);
    ASSERT_EQ(opus_decode_float(dec, paquete, n, trama, 960, 0), 960);
    decodificado.insert(decodificado.end(), trama, trama + 960);
  }
  opus_encoder_destroy(cod);
  opus_decoder_destroy(dec);
  // A player skips the encoder's look-ahead; so does this test, to keep positions comparable.
  decodificado.erase(decodificado.begin(), decodificado.begin() + adelanto);
  espero_segundos(lecturas(decodificado, false), 8, false);
  espero_segundos(lecturas(decodificado, true), 8, true);
}

TEST(Lector, WrongCheckIsSkippedAndTheSearchGoesOn) {
  // A word with a bad check, and right after it a good one that a 0.9 s skip would miss.
  std::vector<float> v;
  prueba::palabra_a_mano(palabra(7) ^ 0x1, false, v);
  prueba::palabra_a_mano(palabra(9), false, v);
  v.resize(48000 + 24000, 0.0f);
  const auto l = lecturas(v, false);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].segundo, 9u);
  EXPECT_NEAR(double(l[0].posicion), 24000.0, 240.0);
}

TEST(Lector, BothTonesEquallyLoudGiveNothing) {
  for (const bool sistema : {false, true}) {
    const Tonos t = tonos(sistema);
    std::vector<float> v(48000 * 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const double w = 2 * std::numbers::pi * double(i) / kFrecuencia;
      v[i] = static_cast<float>(0.25 * std::sin(w * t.cero) + 0.25 * std::sin(w * t.uno));
    }
    EXPECT_TRUE(lecturas(v, sistema).empty());
  }
}

TEST(Lector, SecondsWrapAfter65535) {
  const auto v = prueba::canal(false, 65535, 3);
  espero_segundos(lecturas(v, false), 3, false, 65535);  // 65535, 0, 1
}

TEST(Lector, ShortInputGivesNothing) {
  const auto v = prueba::canal(false, 0, 1);
  EXPECT_TRUE(lecturas(std::span(v).first(23999), false).empty());
  EXPECT_EQ(lecturas(std::span(v).first(24000), false).size(), 1u);
  EXPECT_TRUE(lecturas(std::span<const float>(), false).empty());
}

// Non-finite samples make no bit: without that check every threshold test passes on NaN.
TEST(Lector, NonFiniteSamplesAreNoCode) {
  for (const float x : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity()}) {
    std::vector<float> v(48000 * 2, x);
    EXPECT_TRUE(lecturas(v, false).empty()) << x;
    EXPECT_TRUE(lecturas(v, true).empty()) << x;
  }
  // A second with one bit damaged costs only that second.
  auto v = prueba::canal(false, 0, 4);
  std::fill(v.begin() + 48000 + 4800, v.begin() + 48000 + 6000, std::numeric_limits<float>::quiet_NaN());
  const auto l = lecturas(v, false);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].segundo, 0u);
  EXPECT_EQ(l[1].segundo, 2u);
  EXPECT_EQ(l[2].segundo, 3u);
}

}  // namespace
}  // namespace codigo
