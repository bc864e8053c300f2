// The macOS power watch and assertion on simulated IOKit notifications.
#include <IOKit/IOMessage.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "control/buzon.h"
#include "energia/reposo.h"
#include "energia/vigilar.h"
#include "macos/simulado/simulado.h"

namespace {

using namespace std::chrono_literals;
using reloj = std::chrono::steady_clock;

// The process-wide watch, started once for every test here.
control::Receptor& motor() {
  // The function-local static runs its initializer once, however many tests call motor(), so
  // vigilar() is called a single time. The price is one mailbox shared by the tests: a notice that
  // one test leaves unread is what the next one receives first.
  static control::Buzon buzon = [] {
    auto b = control::crear_buzon();
    energia::vigilar(b.remitente);
    return b;
  }();
  // Registration is polled because it may come after vigilar() returns. Running out of the 10 s
  // raises nothing here; the first test asserts that the registration took place.
  const auto limite = reloj::now() + 10s;
  while (!simulado::energia_registrada() && reloj::now() < limite) std::this_thread::sleep_for(5ms);
  return buzon.receptor;
}

// Takes one message from the mailbox. An empty result means either that the wait ran out or that
// the message was not an Energia, which is consumed all the same. The notice is moved out, so the
// caller decides how long its acknowledgement lives.
std::optional<control::AvisoEnergia> aviso(control::Receptor& r, reloj::duration espera = 5s) {
  auto m = r.esperar_hasta(reloj::now() + espera);
  if (!m) return std::nullopt;
  auto* e = std::get_if<control::Energia>(&*m);
  if (!e) return std::nullopt;
  return std::move(e->aviso);
}

// The permission given for `argumento`, waiting up to `espera` for it.
std::optional<simulado::Permiso> permiso(std::intptr_t argumento, reloj::duration espera = 5s) {
  const auto limite = reloj::now() + espera;
  for (;;) {
    // The list is read before the deadline is checked, so an `espera` of 0 ms still takes one
    // look.
    for (const auto& p : simulado::permisos())
      if (p.argumento == argumento) return p;
    if (reloj::now() >= limite) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

TEST(Energia, UnaConsultaDeReposoSeContestaEnseguidaSinAvisarAlMotor) {
  auto& r = motor();
  ASSERT_TRUE(simulado::energia_registrada());
  // The number is only a tag that comes back in the permission. Each notification here has its
  // own, so one answer cannot pass for another.
  ASSERT_TRUE(simulado::avisar_energia(kIOMessageCanSystemSleep, 11));
  EXPECT_TRUE(permiso(11));
  EXPECT_FALSE(aviso(r, 200ms));
}

TEST(Energia, ElReposoSePermiteEnCuantoElMotorAcusaRecibo) {
  auto& r = motor();
  const auto enviado = reloj::now();
  ASSERT_TRUE(simulado::avisar_energia(kIOMessageSystemWillSleep, 22));
  auto a = aviso(r);
  ASSERT_TRUE(a);
  auto* s = std::get_if<control::Suspende>(&*a);
  ASSERT_TRUE(s);
  // Time for a premature permission to show up; without the pause the next check would pass
  // trivially.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(permiso(22, 0ms)) << "allowed before the engine answered";
  // Taken before acusar(), so that a permission caused by it cannot carry an earlier time.
  const auto acusado = reloj::now();
  s->acuse.acusar();
  const auto p = permiso(22);
  ASSERT_TRUE(p);
  EXPECT_GE(p->cuando, acusado);
  // Right after the acknowledgement, not at the end of the 1.5 s wait.
  EXPECT_LT(p->cuando - enviado, 1400ms);
}

TEST(Energia, UnAcuseSoltadoSinContestarLiberaLaEspera) {
  auto& r = motor();
  const auto enviado = reloj::now();
  ASSERT_TRUE(simulado::avisar_energia(kIOMessageSystemWillSleep, 33));
  { auto a = aviso(r); ASSERT_TRUE(a && std::holds_alternative<control::Suspende>(*a)); }  // dropped here
  const auto p = permiso(33);
  ASSERT_TRUE(p);
  EXPECT_LT(p->cuando - enviado, 1400ms);
}

TEST(Energia, AlDespertarSeAvisaAlMotorYNoSeContestaAlSistema) {
  auto& r = motor();
  ASSERT_TRUE(simulado::avisar_energia(kIOMessageSystemHasPoweredOn, 44));
  auto a = aviso(r);
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::holds_alternative<control::Despierta>(*a));
  // A later query is answered: the watch is not stuck, and 44 was never answered.
  ASSERT_TRUE(simulado::avisar_energia(kIOMessageCanSystemSleep, 45));
  ASSERT_TRUE(permiso(45));
  EXPECT_FALSE(permiso(44, 0ms));
}

TEST(Energia, LaAsercionSeTomaUnaVezYSeSuelta) {
  energia::so::impedir_reposo(true);
  // Asking twice must not stack: one assertion is held, and the single release below empties the
  // list.
  energia::so::impedir_reposo(true);
  auto a = simulado::aserciones();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a.begin()->second.tipo, "PreventUserIdleSystemSleep");
  EXPECT_EQ(a.begin()->second.nombre, "KESP KESP: grabando / recording");
  EXPECT_EQ(a.begin()->second.nivel, 255u);
  energia::so::impedir_reposo(false);
  EXPECT_TRUE(simulado::aserciones().empty());
  energia::so::impedir_reposo(false);
  EXPECT_TRUE(simulado::aserciones().empty());
}

}  // namespace
