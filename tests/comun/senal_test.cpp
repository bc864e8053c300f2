#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "comun/senal.h"

namespace comun {
namespace {

using namespace std::chrono_literals;

// A stale value returns at once: the change happened between the check and the sleep.
TEST(Senal, UnValorViejoNoDuerme) {
  Senal s;
  const std::uint32_t visto = s.leer();
  s.avisar_uno();
  s.esperar(visto);  // would hang if it slept
  EXPECT_NE(s.leer(), visto);
}

// One waker, one sleeper, every hand-over a sleep: a wake-up lost between the sleeper's check
// and its sleep would leave the sleeper waiting for ever.
TEST(Senal, NingunAvisoSePierdeEntreDosHilos) {
  Senal s;
  std::atomic<std::uint64_t> dados{0};
  constexpr std::uint64_t kVueltas = 20000;
  std::thread tomador([&] {
    for (std::uint64_t visto_dados = 0; visto_dados < kVueltas;) {
      const std::uint32_t visto = s.leer();
      const std::uint64_t d = dados.load();
      if (d > visto_dados) {
        visto_dados = d;
        continue;
      }
      s.esperar(visto);
    }
  });
  for (std::uint64_t i = 1; i <= kVueltas; ++i) {
    dados.store(i);
    s.avisar_uno();
    if (i % 64 == 0) std::this_thread::yield();  // let the taker fall asleep now and then
  }
  tomador.join();
  EXPECT_EQ(dados.load(), kVueltas);
}

TEST(Senal, AvisarATodosDespiertaACadaUno) {
  Senal s;
  std::atomic<bool> listo{false};
  std::atomic<int> despiertos{0};
  std::vector<std::thread> hilos;
  for (int i = 0; i < 4; ++i)
    hilos.emplace_back([&] {
      for (;;) {
        const std::uint32_t visto = s.leer();
        if (listo.load()) break;
        s.esperar(visto);
      }
      ++despiertos;
    });
  std::this_thread::sleep_for(50ms);  // most of them asleep by now
  listo.store(true);
  s.avisar_todos();
  for (auto& h : hilos) h.join();
  EXPECT_EQ(despiertos.load(), 4);
}

}  // namespace
}  // namespace comun
