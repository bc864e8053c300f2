#include "fuentes/simulada.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "comun/hilo.h"
#include "comun/reloj.h"
#include "fuentes/generador.h"

namespace fuentes {
namespace {

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

// Polls `condicion` every millisecond for up to `plazo`.
template <class F>
bool esperar(F condicion, std::chrono::milliseconds plazo = 5000ms) {
  const auto fin = Reloj::now() + plazo;
  while (!condicion()) {
    if (Reloj::now() > fin) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<std::string> nombres_de_hilos() {
  std::vector<std::string> r;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string nombre;
    std::getline(f, nombre);
    r.push_back(nombre);
  }
  return r;
}

TEST(Simulada, PlaysTheCodeFromItsOrigin) {
  // An origin still to come counts as the start: the code begins at second 0.
  auto s = Simulada::nueva(false, comun::ahora_ms() + 60000, 0);
  auto e = s->entrada();
  EXPECT_EQ(e->estado.load(), mezclador::kParada);
  ASSERT_TRUE(s->arrancar());
  EXPECT_EQ(e->estado.load(), mezclador::kCapturando);
  EXPECT_EQ(e->frecuencia.load(), 48000u);
  EXPECT_EQ(e->generacion.load(), 1u);
  ASSERT_TRUE(esperar([&] { return e->pendientes() >= 48000; }));

  const auto nombre = comun::nombre_de_hilo("fuente-simulada-48000");
  EXPECT_EQ(std::ranges::count(nombres_de_hilos(), nombre), 1) << nombre;

  std::vector<float> hay(48000), esperado(48000);
  ASSERT_TRUE(e->sacar(hay));
  Generador{false, 0, 0.0}.generar(esperado);
  EXPECT_EQ(hay, esperado);

  EXPECT_TRUE(s->arrancar());  // already running: nothing else happens
  EXPECT_EQ(e->generacion.load(), 1u);
  s->parar();
  EXPECT_EQ(e->estado.load(), mezclador::kParada);
  const std::size_t quedan = e->pendientes();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(e->pendientes(), quedan);  // stopped, and what was left stays
  EXPECT_EQ(std::ranges::count(nombres_de_hilos(), nombre), 0);
  s->parar();  // harmless twice
}

TEST(Simulada, NeverStartedStopsAtOnce) {
  auto s = Simulada::nueva(true, 0, 0);
  s->parar();
  EXPECT_EQ(s->entrada()->estado.load(), mezclador::kParada);
  EXPECT_EQ(s->entrada(), s->entrada());
  EXPECT_TRUE(s->sucesos().empty());
  EXPECT_FALSE(s->altavoces().has_value());
  s->elegir("predeterminada");
  s->excluir(42);
  s->cortar(100);  // before any start: from the thread's time 0
}

TEST(Simulada, CutThenNewStream) {
  auto s = Simulada::nueva(true, 0, 0);
  auto e = s->entrada();
  ASSERT_TRUE(s->arrancar());
  ASSERT_TRUE(esperar([&] { return e->pendientes() > 0; }));
  s->cortar(300);
  ASSERT_TRUE(esperar([&] { return e->estado.load() == mezclador::kReconectando; }));
  EXPECT_EQ(e->generacion.load(), 1u);
  e->vaciar();
  std::this_thread::sleep_for(100ms);
  // Nothing delivered inside the cut. (Read before the generation: a push after the cut's end
  // comes after the generation's advance, so an unchanged generation proves we were inside.)
  const std::size_t durante = e->pendientes();
  if (e->generacion.load() == 1) {
    EXPECT_EQ(durante, 0u);
  }
  ASSERT_TRUE(esperar([&] { return e->generacion.load() == 2; }));
  EXPECT_EQ(e->estado.load(), mezclador::kCapturando);
  ASSERT_TRUE(esperar([&] { return e->pendientes() > 0; }));
  s->parar();
}

// A cut made late in a run does not come back after a restart (sleep and wake, the computer audio
// switched off and on): the thread's clock and the cut start over.
TEST(Simulada, ARestartForgetsTheCut) {
  auto s = Simulada::nueva(false, 0, 0);
  auto e = s->entrada();
  ASSERT_TRUE(s->arrancar());
  std::this_thread::sleep_for(3000ms);
  s->cortar(100);  // ends about 3.1 s into this thread's clock
  ASSERT_TRUE(esperar([&] { return e->estado.load() == mezclador::kReconectando; }));
  s->parar();
  ASSERT_TRUE(s->arrancar());
  EXPECT_EQ(e->estado.load(), mezclador::kCapturando);
  const auto desde = Reloj::now();
  ASSERT_TRUE(esperar([&] { return e->pendientes() > 0; }));
  EXPECT_LT(Reloj::now() - desde, 2000ms);  // not the 3 s the old cut would replay
  EXPECT_EQ(e->estado.load(), mezclador::kCapturando);
  s->parar();
}

TEST(Simulada, DelayGivesOneBurst) {
  auto s = Simulada::nueva(false, 0, 0);
  auto e = s->entrada();
  ASSERT_TRUE(s->arrancar());
  ASSERT_TRUE(esperar([&] { return e->pendientes() > 0; }));
  s->retrasar(600);
  // Watch the ring: the biggest single step is the burst after the pause.
  std::size_t antes = e->pendientes(), mayor = 0;
  auto quieto_desde = Reloj::now();
  Reloj::duration quieto_max{};
  const auto fin = Reloj::now() + 1500ms;
  while (Reloj::now() < fin) {
    const std::size_t ahora = e->pendientes();
    if (ahora != antes) {
      mayor = std::max(mayor, ahora - antes);
      quieto_max = std::max(quieto_max, Reloj::now() - quieto_desde);
      quieto_desde = Reloj::now();
      antes = ahora;
    }
    std::this_thread::sleep_for(1ms);
  }
  s->parar();
  EXPECT_GE(mayor, 48u * 500);  // about 600 ms worth at once
  EXPECT_GE(quieto_max, 500ms);
}

TEST(Simulada, StopDoesNotWaitForALongDelay) {
  auto s = Simulada::nueva(false, 0, 0);
  ASSERT_TRUE(s->arrancar());
  s->retrasar(3'600'000);
  std::this_thread::sleep_for(50ms);
  const auto t0 = Reloj::now();
  s->parar();
  EXPECT_LT(Reloj::now() - t0, 2s);
}

}  // namespace
}  // namespace fuentes
