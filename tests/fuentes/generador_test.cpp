#include "fuentes/generador.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "codigo/lector.h"
#include "codigo/palabra.h"
#include "fuentes/emisor.h"

namespace fuentes {
namespace {

// The code as its definition spells it: a phase advanced by f / 48000 per sample, kept in
// [0, 1), and a sample of 0.25 sin(2π phase) taken after the advance.
struct Oscilador {
  double fase = 0;
  void tono(double f, std::size_t n, std::vector<float>& v) {
    for (std::size_t i = 0; i < n; ++i) {
      fase += f / 48000;
      fase -= std::floor(fase);
      v.push_back(static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * fase)));
    }
  }
};

void silencio(std::size_t n, std::vector<float>& v) { v.insert(v.end(), n, 0.0f); }

std::vector<float> generar(bool sistema, std::uint64_t n, std::size_t cuantas) {
  Generador g{sistema, n, 0.0};
  std::vector<float> v(cuantas);
  g.generar(v);
  return v;
}

TEST(Palabra, Examples) {
  EXPECT_EQ(codigo::palabra(0), 0x00000u);
  EXPECT_EQ(codigo::palabra(1), 0x00019u);
  EXPECT_EQ(codigo::palabra(2), 0x00023u);
  EXPECT_EQ(codigo::palabra(3), 0x0003Du);
  EXPECT_EQ(codigo::palabra(65535), 0xFFFFDu);
  EXPECT_EQ(codigo::palabra(65536), codigo::palabra(0));
}

TEST(Generador, SecondZeroOfEachChannelBitForBit) {
  std::vector<float> micro, sistema;
  Oscilador a, b;
  a.tono(1000, 24000, micro);  // twenty bits of 0 at 1000 Hz
  silencio(24000, micro);
  silencio(24000, sistema);
  b.tono(2600, 24000, sistema);  // the same word in the other half, at 2600 Hz
  EXPECT_EQ(generar(false, 0, 48000), micro);
  EXPECT_EQ(generar(true, 0, 48000), sistema);
}

TEST(Generador, SecondOneCarriesItsNumberAndCheck) {
  // 0000000000000001 then check 1001; the phase runs on from second 0.
  std::vector<float> esperado;
  Oscilador o;
  o.tono(1000, 24000, esperado);
  silencio(24000, esperado);
  const double bits[] = {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,
                         1000, 1000, 1000, 1000, 1000, 1400, 1400, 1000, 1000, 1400};
  for (double f : bits) o.tono(f, 1200, esperado);
  silencio(24000, esperado);
  EXPECT_EQ(generar(false, 0, 96000), esperado);
}

TEST(Emisor, StartsWhereTheRecordingIs) {
  Emisor e(false, 61500, 0);
  EXPECT_EQ(e.codigo.n, 2952000u);  // position 24000 of second 61
  for (const bool sistema : {false, true}) {
    Emisor x(sistema, 61500, 0);
    std::vector<float> v(48000 * 3);
    x.codigo.generar(v);
    const auto l = codigo::lecturas(v, sistema);
    ASSERT_FALSE(l.empty());
    // The microphone's word of second 61 was half over; the computer audio's starts right away.
    // (The reader places a word within 240 samples, 5 ms, of its start.)
    EXPECT_EQ(l.front().segundo, sistema ? 61u : 62u);
    EXPECT_NEAR(double(l.front().posicion), sistema ? 0.0 : 24000.0, 240.0);
  }
}

TEST(Emisor, ClockErrorInPartsPerMillion) {
  struct Caso {
    double ppm;
    double por_segundo;
  };
  for (const Caso c : {Caso{100, 48004.8}, Caso{-100, 47995.2}, Caso{0, 48000}}) {
    Emisor e(false, 0, c.ppm);
    mezclador::Entrada entrada;
    entrada.abrir(48000);
    std::uint64_t entregado = 0;
    for (int paso = 1; paso <= 2000; ++paso) {  // 20 s of passes every 10 ms
      e.pasar(std::chrono::milliseconds(10 * paso), 0, entrada);
      entregado += entrada.pendientes();
      entrada.vaciar();
    }
    EXPECT_NEAR(double(entregado) / 20, c.por_segundo, 0.1) << c.ppm;
    EXPECT_NEAR(double(e.debido(std::chrono::seconds(1000))), 1000 * c.por_segundo, 1.0);
  }
}

TEST(Emisor, ACutDeliversNothingThenResumesOnTheTimeline) {
  Emisor e(false, 0, 0);
  mezclador::Entrada entrada;
  entrada.abrir(48000);
  using std::chrono::milliseconds;
  e.pasar(milliseconds(100), 500, entrada);  // the cut ends at 500 ms on the thread's clock
  EXPECT_EQ(entrada.estado.load(), mezclador::kReconectando);
  EXPECT_EQ(entrada.pendientes(), 0u);
  e.pasar(milliseconds(499), 500, entrada);
  EXPECT_EQ(entrada.pendientes(), 0u);
  EXPECT_EQ(entrada.generacion.load(), 1u);
  e.pasar(milliseconds(600), 500, entrada);
  EXPECT_EQ(entrada.estado.load(), mezclador::kCapturando);
  EXPECT_EQ(entrada.generacion.load(), 2u);
  // Only what is due after the cut, exactly as the timeline has it there.
  const auto todo = generar(false, 0, 28800);
  std::vector<float> hay(entrada.pendientes());
  ASSERT_TRUE(entrada.sacar(hay));
  EXPECT_EQ(hay, std::vector<float>(todo.begin() + 23952, todo.end()));
}

TEST(Emisor, AHugeClockErrorStillLetsTheThreadEnd) {
  Emisor e(false, 0, 1e20);
  mezclador::Entrada entrada;
  entrada.abrir(48000);
  std::atomic<bool> parar{true};
  e.pasar(std::chrono::seconds(1), 0, entrada, &parar);
  EXPECT_EQ(e.producido, 48000u);  // one block, then it noticed the stop flag
  EXPECT_EQ(e.debido(std::chrono::hours(1)), UINT64_MAX);
  EXPECT_EQ(Emisor(false, 0, -2e6).debido(std::chrono::seconds(1)), 0u);
}

}  // namespace
}  // namespace fuentes
