/*
 * Exercises a message queue made as a linked pair of sending and receiving ends, and the one-shot
 * acknowledgement that some messages carry. Senders are copied into threads while the receiver
 * stays with the test; moving the receiver into a block that ends closes the queue. An
 * acknowledgement releases its waiter when it is signalled or merely destroyed, so what matters at
 * each step is who owns it: the caller, a queued message or a message already taken.
 */
#include "control/buzon.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "comun/hilo_unido.h"

namespace control {
namespace {

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

TEST(Buzon, EsperaHastaElLimiteYDespiertaConUnMensaje) {
  auto [remitente, receptor] = crear_buzon();
  const auto t0 = Reloj::now();
  EXPECT_FALSE(receptor.esperar_hasta(t0 + 50ms));
  EXPECT_GE(Reloj::now() - t0, 50ms);
  EXPECT_FALSE(receptor.esperar_hasta(t0 - 1s));  // a past limit does not block

  comun::HiloUnido tarde([r = remitente] {
    std::this_thread::sleep_for(30ms);
    r.enviar(Conectada{7});
  });
  auto m = receptor.esperar_hasta(Reloj::now() + 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<Conectada>(*m).conexion, 7u);
}

TEST(Buzon, MuchosRemitentesCadaUnoEnSuOrden) {
  auto [remitente, receptor] = crear_buzon();
  constexpr int kHilos = 4, kCada = 2000;
  {
    // Leaving this block joins the senders, so every message is queued before the loop below
    // starts and an empty tomar() means the end, not a slow sender.
    std::vector<comun::HiloUnido> hilos;
    for (int h = 0; h < kHilos; ++h)
      hilos.emplace_back([r = remitente, h] {
        for (int i = 0; i < kCada; ++i) r.enviar(Orden{static_cast<std::uint64_t>(h), "", comun::Json(i), {}, {}});
      });
  }
  std::vector<int> siguiente(kHilos, 0);
  int total = 0;
  while (auto m = receptor.tomar()) {
    const auto& o = std::get<Orden>(*m);
    // The connection field carries the thread's index and the id counts from 0 within it, so order
    // is checked per sender while senders may interleave freely.
    EXPECT_EQ(o.id.get<int>(), siguiente[o.conexion]++);
    ++total;
  }
  EXPECT_EQ(total, kHilos * kCada);
}

TEST(Buzon, EnviarTrasCerrarFallaSinBloquearYSueltaElAcuse) {
  auto [remitente, receptor] = crear_buzon();
  { auto cerrado = std::move(receptor); }
  EXPECT_FALSE(remitente.enviar(Desconectada{1, true}));
  EXPECT_FALSE(Remitente{}.enviar(Energia{Despierta{}}));

  // The notice's acknowledgement is dropped with the refused message: its sender is released.
  auto [acuse, espera] = crear_acuse();
  EXPECT_FALSE(remitente.enviar(Energia{Suspende{std::move(acuse)}}));
  EXPECT_TRUE(espera.esperar(0ms));
}

TEST(Buzon, CerrarConAvisosPendientesLiberaASusRemitentes) {
  auto [remitente, receptor] = crear_buzon();
  auto [acuse, espera] = crear_acuse();
  ASSERT_TRUE(remitente.enviar(Energia{Termina{std::move(acuse)}}));
  // The unread message still owns the acknowledgement, so this wait has to run out.
  EXPECT_FALSE(espera.esperar(10ms));
  { auto cerrado = std::move(receptor); }
  EXPECT_TRUE(espera.esperar(0ms));
}

TEST(Acuse, AcusarOSoltarLiberanIgualYSinNadaSeAgota) {
  {
    auto [acuse, espera] = crear_acuse();
    EXPECT_FALSE(espera.esperar(20ms));
    comun::HiloUnido motor([a = std::move(acuse)]() mutable {
      std::this_thread::sleep_for(20ms);
      a.acusar();
    });
    EXPECT_TRUE(espera.esperar(10s));
  }
  {
    auto [acuse, espera] = crear_acuse();
    comun::HiloUnido motor([a = std::move(acuse)] { std::this_thread::sleep_for(20ms); });  // dropped unused
    EXPECT_TRUE(espera.esperar(10s));
  }
  {
    // Through the inbox, as the engine sees it: taking the notice and letting it go releases too.
    auto [remitente, receptor] = crear_buzon();
    auto [acuse, espera] = crear_acuse();
    remitente.enviar(Energia{Suspende{std::move(acuse)}});
    auto m = receptor.tomar();
    ASSERT_TRUE(m);
    ASSERT_TRUE(std::holds_alternative<Suspende>(std::get<Energia>(*m).aviso));
    EXPECT_FALSE(espera.esperar(0ms));
    // Up to here m keeps the acknowledgement alive; destroying the message is what releases the
    // waiter.
    m.reset();
    EXPECT_TRUE(espera.esperar(0ms));
  }
}

}  // namespace
}  // namespace control
