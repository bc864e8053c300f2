#include "mezclador/remuestreador.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <numeric>
#include <random>

#include "senal.h"

namespace mezclador {
namespace {

using Trama = std::array<float, Remuestreador::kSalida>;

// Feeds `entrada` through the resampler chunk by chunk; the output of every whole chunk.
std::vector<float> remuestrear(Remuestreador& r, std::span<const float> entrada) {
  std::vector<float> salida;
  Trama t;
  std::size_t usado = 0;
  while (entrada.size() - usado >= r.necesita()) {
    const std::size_t n = r.necesita();
    EXPECT_TRUE(r.procesar(entrada.subspan(usado, n), t));
    usado += n;
    salida.insert(salida.end(), t.begin(), t.end());
  }
  return salida;
}

// The resampler written out frame by frame as its header describes it, with no shortcut:
// positions in input frames with 32 fractional bits over the whole stream (four frames of
// silence first), the step rounded from 1/ratio and ramped linearly across each chunk, the four
// frames around floor(p) and the Lagrange polynomial in the same order of operations.
struct Referencia {
  std::vector<float> x;
  std::int64_t p = std::int64_t{4} << 32;
  std::int64_t paso;
  int contiguos = 0;        // chunks where floor(p) advances by one per output frame
  int saltos = 0;           // the others
  int saltos_ocultos = 0;   // ... whose first and last frames are nonetheless 959 frames apart

  Referencia(double razon, std::span<const float> entrada) : paso(std::llround(0x1p32 / razon)) {
    x.assign(4, 0.0f);
    x.insert(x.end(), entrada.begin(), entrada.end());
  }

  void trozo(double razon, Trama& salida) {
    const std::int64_t delta = (std::llround(0x1p32 / razon) - paso) / std::int64_t{Trama{}.size()};
    const std::int64_t primero = p >> 32;
    std::int64_t i = primero;
    bool contiguo = true;
    for (std::size_t k = 0; k < salida.size(); ++k) {
      i = p >> 32;
      contiguo = contiguo && i == primero + std::int64_t(k);
      const float a = x[i - 1], b = x[i], c = x[i + 1], d = x[i + 2];
      const float t = float(std::uint32_t(p)) * 0x1p-32f;
      const float c1 = c - (1.0f / 3.0f) * a - 0.5f * b - (1.0f / 6.0f) * d;
      const float c2 = 0.5f * (a + c) - b;
      const float c3 = (1.0f / 6.0f) * (d - a) + 0.5f * (b - c);
      salida[k] = ((c3 * t + c2) * t + c1) * t + b;
      paso += delta;
      p += paso;
    }
    contiguos += contiguo;
    saltos += !contiguo;
    saltos_ocultos += !contiguo && i == primero + std::int64_t(salida.size()) - 1;
  }
};

// Whatever path a chunk takes, its output is the reference's to the last bit, over a stream of
// chunks whose ratio moves as drift correction moves it.
TEST(Remuestreador, EveryChunkEqualsTheReferenceBitForBit) {
  struct Caso {
    const char* nombre;
    double base;
    std::function<double(int)> razon;  // requested before chunk i
    bool contiguos, saltos, saltos_ocultos;  // which kinds of chunk the case must contain
  };
  const auto alterna = [](double a, double b) { return [=](int i) { return i % 2 ? a : b; }; };
  const Caso casos[] = {
      {"exactly 1", 1.0, alterna(1.0, 1.0), true, false, false},
      {"1 + 1e-4", 1.0, alterna(1.0001, 1.0001), true, true, false},
      {"ramps below 1", 1.0, alterna(0.9999, 0.99995), true, true, false},
      {"ramps across 1", 1.0, alterna(1.0001, 0.9999), true, false, false},
      {"ramps across 1, slipping inside", 1.0, alterna(1.0011, 0.9991), true, true, true},
      {"44100 to 48000", 48000.0 / 44100.0, alterna(1.0005 * 48000 / 44100, 0.9995 * 48000 / 44100), false, true, false},
      {"48000 to 44100", 44100.0 / 48000.0, alterna(1.0005 * 44100 / 48000, 0.9995 * 44100 / 48000), false, true, false},
  };
  constexpr int kTrozos = 600;
  std::mt19937 azar(7);
  std::vector<float> entrada(kTrozos * 1100);
  for (float& v : entrada) v = float(azar() >> 8) * 0x1p-23f - 1.0f;  // every frame different
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    Remuestreador r(caso.base, 1.01);
    Referencia referencia(caso.base, entrada);
    Trama salida, esperada;
    std::size_t usado = 0;
    for (int i = 0; i < kTrozos; ++i) {
      const double razon = caso.razon(i);
      ASSERT_TRUE(r.pedir_razon(razon));
      const std::size_t n = r.necesita();
      ASSERT_TRUE(r.procesar(std::span(entrada).subspan(usado, n), salida));
      usado += n;
      referencia.trozo(razon, esperada);
      for (std::size_t k = 0; k < salida.size(); ++k)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(salida[k]), std::bit_cast<std::uint32_t>(esperada[k]))
            << "chunk " << i << ", frame " << k;
    }
    EXPECT_EQ(referencia.contiguos > 0, caso.contiguos) << referencia.contiguos;
    EXPECT_EQ(referencia.saltos > 0, caso.saltos) << referencia.saltos;
    EXPECT_EQ(referencia.saltos_ocultos > 0, caso.saltos_ocultos) << referencia.saltos_ocultos;
  }
}

TEST(Remuestreador, AtEqualRatesCopiesTheInputAcrossChunks) {
  Remuestreador r(1.0, 1.01);
  EXPECT_EQ(r.necesita(), 962u);
  std::vector<float> entrada(962 + 960 * 9);
  std::iota(entrada.begin(), entrada.end(), 1.0f);
  const auto salida = remuestrear(r, entrada);
  ASSERT_EQ(salida.size(), 9600u);
  for (std::size_t i = 0; i < salida.size(); ++i) ASSERT_EQ(salida[i], entrada[i]) << i;
}

TEST(Remuestreador, NeedsExactlyWhatTheRatioConsumes) {
  Remuestreador r(48000.0 / 44100.0, 1.01);
  EXPECT_EQ(r.necesita(), 884u);
  std::vector<float> cero(2000, 0.0f);
  Trama t;
  std::size_t total = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::size_t n = r.necesita();
    EXPECT_GE(n, 881u);
    EXPECT_LE(n, 884u);
    ASSERT_TRUE(r.procesar(std::span(cero).first(n + 5), t));  // extra input is left to the caller
    total += n;
  }
  // 1000 chunks of 960 frames at 44100 → 48000, plus the 2 frames of look-ahead.
  EXPECT_NEAR(double(total), 960000 * 44100.0 / 48000 + 2, 1.0);
}

TEST(Remuestreador, RefusesShortInputWithoutLosingItsPlace) {
  Remuestreador r(48000.0 / 44100.0, 1.01);
  const auto entrada = prueba::seno(1000, 44100, 884);
  Trama t;
  t.fill(7.0f);
  EXPECT_FALSE(r.procesar(std::span(entrada).first(883), t));
  EXPECT_EQ(t[0], 7.0f);
  EXPECT_EQ(r.necesita(), 884u);
  EXPECT_TRUE(r.procesar(entrada, t));
}

TEST(Remuestreador, RampsARequestedRatioOverOneChunk) {
  const double base = 48000.0 / 44100.0;
  Remuestreador r(base, 1.01);
  EXPECT_FALSE(r.pedir_razon(base * 1.0102));
  EXPECT_FALSE(r.pedir_razon(base / 1.0102));
  EXPECT_FALSE(r.pedir_razon(std::nan("")));
  EXPECT_TRUE(r.pedir_razon(base * 1.01));
  EXPECT_TRUE(r.pedir_razon(base / 1.01));
  ASSERT_TRUE(r.pedir_razon(base));  // nothing processed yet: no ramp pending
  std::vector<float> cero(2000, 0.0f);
  Trama t;
  ASSERT_TRUE(r.procesar(cero, t));  // steady at the base step
  const double paso = 1 / base;
  const std::size_t constante = r.necesita();
  EXPECT_NEAR(double(constante), 960 * paso, 1.5);
  ASSERT_TRUE(r.pedir_razon(base * 1.01));
  // Across the ramp the step goes linearly from 1/base to 1/(1.01 base): half-way on average.
  const double medio = (paso + paso / 1.01) / 2;
  EXPECT_NEAR(double(r.necesita()), 960 * medio, 1.5);
  ASSERT_TRUE(r.procesar(cero, t));
  EXPECT_NEAR(double(r.necesita()), 960 * paso / 1.01, 1.5);
  EXPECT_NEAR(r.razon(), base * 1.01, 1e-9);
}

TEST(Remuestreador, RatioChangesEveryChunkMakeNoClick) {
  const double base = 48000.0 / 44100.0;
  Remuestreador r(base, 1.01);
  const auto entrada = prueba::seno(1000, 44100, 44100 * 4, 0.5);
  std::vector<float> salida;
  Trama t;
  std::size_t usado = 0;
  for (int i = 0; usado + r.necesita() <= entrada.size(); ++i) {
    const std::size_t n = r.necesita();
    ASSERT_TRUE(r.procesar(std::span(entrada).subspan(usado, n), t));
    usado += n;
    salida.insert(salida.end(), t.begin(), t.end());
    ASSERT_TRUE(r.pedir_razon(base * (i % 2 ? 1.001 : 0.999)));
  }
  // A seam or a jump in position would show as a second difference far above the sine's own.
  const double w = 2 * std::numbers::pi * 1000 * 1.001 / 48000;
  double peor = 0;
  for (std::size_t k = 961; k + 1 < salida.size(); ++k)
    peor = std::max(peor, double(std::abs(salida[k + 1] - 2 * salida[k] + salida[k - 1])));
  EXPECT_LT(peor, 0.5 * w * w * 1.05);
}

TEST(Remuestreador, QualityOfA44100To48000Conversion) {
  for (const double f : {1000.0, 4000.0, 8000.0}) {
    Remuestreador r(48000.0 / 44100.0, 1.01);
    const auto salida = remuestrear(r, prueba::seno(f, 44100, 44100 * 2));
    // The first chunk starts after silence; measure from the second on.
    const double snr = prueba::snr_db(std::span(salida).subspan(960), f);
    std::cout << "[ medida ] SNR a " << f << " Hz: " << snr << " dB\n";
    RecordProperty("snr_" + std::to_string(int(f)), std::to_string(snr));
    if (f == 1000.0) {
      EXPECT_GE(snr, 80.0);
    }
  }
}

}  // namespace
}  // namespace mezclador
