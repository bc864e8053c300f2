// The Linux power watch against a mock logind on a private system bus (and a mock inhibit portal on
// a private session bus): the inhibitors it holds, the sleep and shutdown hand-shakes with an
// engine that answers, answers late, drops the handle or never reads, and the notes it reports.
#include "energia/vigia.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "apoyo/bus.h"

namespace energia::so {
namespace {

using namespace std::chrono_literals;
using apoyo::BusPrivado;
using apoyo::hay;
using apoyo::Inhibidor;
using Reloj = std::chrono::steady_clock;

// An environment variable for one test.
struct Variable {
  std::string nombre;
  std::optional<std::string> antes;
  Variable(std::string n, const std::string& valor) : nombre(std::move(n)) {
    if (const char* v = std::getenv(nombre.c_str())) antes = v;
    ::setenv(nombre.c_str(), valor.c_str(), 1);
  }
  ~Variable() {
    if (antes) ::setenv(nombre.c_str(), antes->c_str(), 1);
    else ::unsetenv(nombre.c_str());
  }
};

std::string sin_bus(const apoyo::CarpetaTemporal& c) { return "unix:path=" + c.ruta + "/no-hay-bus"; }

// The notes that reach the inbox within `limite`; other messages are kept in `otros`.
struct Buzon {
  control::Buzon buzon = control::crear_buzon();
  std::vector<control::Mensaje> otros;

  std::optional<std::string> nota(std::chrono::milliseconds limite = 10s) {
    const auto hasta = Reloj::now() + limite;
    while (auto m = buzon.receptor.esperar_hasta(hasta)) {
      auto* e = std::get_if<control::Energia>(&*m);
      if (e)
        if (auto* n = std::get_if<control::Nota>(&e->aviso)) return n->texto;
      otros.push_back(std::move(*m));
    }
    return std::nullopt;
  }
};

bool ninguno(const std::vector<Inhibidor>& v) { return v.empty(); }

// A watch on the mock logind, with its delay inhibitors taken.
struct Banco {
  BusPrivado bus{BusPrivado::Tipo::Sistema};
  apoyo::CarpetaTemporal vacia;
  std::optional<Variable> sistema, sesion;
  Buzon b;
  std::optional<Vigia> vigia;

  bool arrancar() {
    if (!bus.motivo.empty()) return false;
    sistema.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus.direccion);
    sesion.emplace("DBUS_SESSION_BUS_ADDRESS", sin_bus(vacia));
    vigia.emplace(b.buzon.remitente);
    return true;
  }
  ~Banco() { vigia.reset(); }  // before the bus and the variables go
};

#define ARRANCAR(banco)                                                                  \
  if (!(banco).arrancar()) KESP_SIN_BUS_PRIVADO((banco).bus.motivo);                     \
  ASSERT_EQ((banco).b.nota(), "vigila la energía con logind");                           \
  ASSERT_TRUE((banco).bus.esperar_nuestros(                                              \
      [](const auto& v) { return hay(v, "sleep", "delay") && hay(v, "shutdown", "delay"); }, 10s))

// The first notice of this kind in the inbox, waiting up to `limite`.
template <class Aviso>
std::optional<Aviso> aviso(control::Receptor& r, std::chrono::milliseconds limite = 10s) {
  const auto hasta = Reloj::now() + limite;
  while (auto m = r.esperar_hasta(hasta)) {
    if (auto* e = std::get_if<control::Energia>(&*m))
      if (auto* a = std::get_if<Aviso>(&e->aviso)) return std::move(*a);
  }
  return std::nullopt;
}

TEST(Vigia, TomaLosInhibidoresDeRetrasoYNadaMas) {
  Banco banco;
  ARRANCAR(banco);
  const auto v = banco.bus.nuestros();
  EXPECT_EQ(v.size(), 2u);
  for (const auto& i : v) EXPECT_EQ(i.porque, kPorque);
  banco.vigia.reset();
  EXPECT_TRUE(banco.bus.esperar_nuestros(ninguno, 5s));  // a stopped watch holds nothing
}

// How the engine answers a sleep notice, and how long the sleep may at most be held back.
struct Respuesta {
  const char* nombre;
  std::optional<std::chrono::milliseconds> acusar_tras;  // none: the handle is dropped unanswered
  bool nadie_lee;                                         // the inbox is never read
  std::chrono::milliseconds minimo, maximo;
};

void PrintTo(const Respuesta& r, std::ostream* os) { *os << r.nombre; }

class Sueno : public testing::TestWithParam<Respuesta> {};

TEST_P(Sueno, ElSuenoEsperaAlMotorComoMuchoSegundoYMedio) {
  const Respuesta& p = GetParam();
  Banco banco;
  ARRANCAR(banco);

  std::thread motor;
  if (!p.nadie_lee) {
    motor = std::thread([&] {
      auto s = aviso<control::Suspende>(banco.b.buzon.receptor);
      if (!s) return;
      if (p.acusar_tras) {
        std::this_thread::sleep_for(*p.acusar_tras);
        s->acuse.acusar();
      }
    });  // else the handle dies here, unanswered
  }
  const auto antes = Reloj::now();
  banco.bus.preparar_sueno(true);
  ASSERT_TRUE(banco.bus.esperar_nuestros([](const auto& v) { return !hay(v, "sleep", "delay"); }, 10s));
  const auto tardo = Reloj::now() - antes;
  if (motor.joinable()) motor.join();
  EXPECT_GE(tardo, p.minimo);
  EXPECT_LT(tardo, p.maximo);
  EXPECT_TRUE(hay(banco.bus.nuestros(), "shutdown", "delay"));  // only the sleep's was let go

  if (p.nadie_lee) {
    // The notice waits in the inbox, with the others.
    auto s = aviso<control::Suspende>(banco.b.buzon.receptor, 1s);
    EXPECT_TRUE(s);
  }
  // On waking: the engine is told, and the next sleep is held back again.
  banco.bus.preparar_sueno(false);
  EXPECT_TRUE(aviso<control::Despierta>(banco.b.buzon.receptor));
  EXPECT_TRUE(banco.bus.esperar_nuestros([](const auto& v) { return hay(v, "sleep", "delay"); }, 10s));
  EXPECT_EQ(banco.bus.nuestros().size(), 2u);
}

// Generous upper bounds: a loaded machine is slow to poll the mock, never early.
INSTANTIATE_TEST_SUITE_P(Vigia, Sueno,
                         testing::Values(Respuesta{"nunca_lee", std::nullopt, true, 1400ms, 3000ms},
                                         Respuesta{"acusa_a_los_200_ms", 200ms, false, 200ms, 1200ms},
                                         Respuesta{"suelta_el_acuse", std::nullopt, false, 0ms, 1000ms}),
                         [](const auto& i) { return std::string(i.param.nombre); });

// True when no notice (sleep, wake-up, shutdown) reaches the inbox within `limite`.
bool ningun_aviso(control::Receptor& r, std::chrono::milliseconds limite) {
  const auto hasta = Reloj::now() + limite;
  while (auto m = r.esperar_hasta(hasta)) {
    const auto* e = std::get_if<control::Energia>(&*m);
    if (e && !std::holds_alternative<control::Nota>(e->aviso)) return false;
  }
  return true;
}

// Another local user sends logind's signals: to our connection, or broadcast from its own.
struct Falsa {
  const char* nombre;
  const char* senal;
  bool a_nosotros;
};

void PrintTo(const Falsa& f, std::ostream* os) { *os << f.nombre; }

class Falsificada : public testing::TestWithParam<Falsa> {};

TEST_P(Falsificada, SoloCuentaLaDifusionDelDuenoDeLogind) {
  const Falsa& p = GetParam();
  Banco banco;
  ARRANCAR(banco);
  const auto nuestras = banco.bus.conexiones_de(::getpid());
  ASSERT_EQ(nuestras.size(), 1u);
  banco.bus.falsificar(p.senal, true, p.a_nosotros ? nuestras[0] : "");
  EXPECT_TRUE(ningun_aviso(banco.b.buzon.receptor, 1500ms));
  const auto v = banco.bus.nuestros();
  EXPECT_TRUE(hay(v, "sleep", "delay") && hay(v, "shutdown", "delay"));  // nothing let go

  // logind itself is still heard.
  if (std::string_view(p.senal) == "PrepareForSleep") {
    banco.bus.preparar_sueno(true);
    EXPECT_TRUE(aviso<control::Suspende>(banco.b.buzon.receptor));
  } else {
    banco.bus.preparar_apagado(true);
    EXPECT_TRUE(aviso<control::Termina>(banco.b.buzon.receptor));
  }
}

INSTANTIATE_TEST_SUITE_P(Vigia, Falsificada,
                         testing::Values(Falsa{"sueno_a_nosotros", "PrepareForSleep", true},
                                         Falsa{"sueno_difundido", "PrepareForSleep", false},
                                         Falsa{"apagado_a_nosotros", "PrepareForShutdown", true},
                                         Falsa{"apagado_difundido", "PrepareForShutdown", false}),
                         [](const auto& i) { return std::string(i.param.nombre); });

// Whoever owns logind's name speaks for it: the watch follows the name when it changes hands.
TEST(Vigia, SigueAlNuevoDuenoDeLogind) {
  Banco banco;
  ARRANCAR(banco);
  banco.bus.falsificar("PrepareForSleep", true);
  EXPECT_TRUE(ningun_aviso(banco.b.buzon.receptor, 1000ms));
  ASSERT_TRUE(banco.bus.suplantar_logind());
  banco.bus.falsificar("PrepareForSleep", true);  // now from the owner
  EXPECT_TRUE(aviso<control::Suspende>(banco.b.buzon.receptor));
}

TEST(Vigia, MotorParadoDejaDormirEnSeguida) {
  Banco banco;
  ARRANCAR(banco);
  { control::Receptor fuera = std::move(banco.b.buzon.receptor); }  // the engine has stopped
  const auto antes = Reloj::now();
  banco.bus.preparar_sueno(true);
  ASSERT_TRUE(banco.bus.esperar_nuestros([](const auto& v) { return !hay(v, "sleep", "delay"); }, 10s));
  EXPECT_LT(Reloj::now() - antes, 1000ms);
}

TEST(Vigia, ApagadoEsperaAlMotorComoMuchoTresSegundos) {
  Banco banco;
  ARRANCAR(banco);
  const auto antes = Reloj::now();
  banco.bus.preparar_apagado(true);
  ASSERT_TRUE(banco.bus.esperar_nuestros([](const auto& v) { return !hay(v, "shutdown", "delay"); }, 10s));
  const auto tardo = Reloj::now() - antes;
  EXPECT_GE(tardo, 2900ms);  // nobody acknowledged
  EXPECT_LT(tardo, 5000ms);
  EXPECT_TRUE(aviso<control::Termina>(banco.b.buzon.receptor, 1s));
  EXPECT_TRUE(hay(banco.bus.nuestros(), "sleep", "delay"));
  banco.bus.preparar_apagado(false);  // called off: held back again for the next one
  EXPECT_TRUE(banco.bus.esperar_nuestros([](const auto& v) { return hay(v, "shutdown", "delay"); }, 10s));
}

TEST(Vigia, SiSeCierraElBusLoDiceYSueltaLoQueTiene) {
  Banco banco;
  ARRANCAR(banco);
  banco.vigia->impedir_reposo(true);
  ASSERT_TRUE(banco.b.nota());
  ASSERT_TRUE(banco.bus.esperar_nuestros([](const auto& v) { return hay(v, "idle", "block"); }, 10s));
  // The inhibitors' descriptors outlive the bus; the watch must close them itself.
  auto abiertos = [] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.is_symlink();
    return n;
  };
  const std::size_t antes = abiertos();
  ::kill(banco.bus.demonio.pid, SIGKILL);
  EXPECT_EQ(banco.b.nota(), "vigilancia de energía perdida: se cerró el bus del sistema");
  EXPECT_LE(abiertos() + 3, antes);  // at least the three inhibitors
}

TEST(Vigia, ImpedirElReposoTomaYSueltaUnInhibidorDeBloqueo) {
  Banco banco;
  ARRANCAR(banco);
  banco.vigia->impedir_reposo(true);
  banco.vigia->impedir_reposo(true);  // twice: still one
  const auto nota = banco.b.nota();
  ASSERT_TRUE(nota);
  EXPECT_TRUE(nota->starts_with("impide el reposo: logind; sin portal")) << *nota;
  ASSERT_TRUE(banco.bus.esperar_nuestros([](const auto& v) { return hay(v, "idle", "block"); }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(banco.bus.nuestros().size(), 3u);
  banco.vigia->impedir_reposo(false);
  EXPECT_TRUE(banco.bus.esperar_nuestros([](const auto& v) { return !hay(v, "idle", "block"); }, 10s));
  EXPECT_EQ(banco.bus.nuestros().size(), 2u);
  banco.vigia->impedir_reposo(false);  // nothing held: nothing happens
  EXPECT_FALSE(banco.b.nota(300ms));   // and only the taking is reported
}

TEST(Vigia, SinBusDelSistemaUnaNotaYNadaMas) {
  apoyo::CarpetaTemporal vacia;
  Variable sistema("DBUS_SYSTEM_BUS_ADDRESS", sin_bus(vacia));
  Variable sesion("DBUS_SESSION_BUS_ADDRESS", sin_bus(vacia));
  Buzon b;
  {
    Vigia v(b.buzon.remitente);
    const auto nota = b.nota();
    ASSERT_TRUE(nota);
    EXPECT_TRUE(nota->starts_with("vigilancia de energía ausente: sin bus del sistema")) << *nota;
    v.impedir_reposo(true);
    EXPECT_EQ(b.nota(), "impide el reposo: nada; sin logind (sin bus del sistema), portal (sin bus de sesión)");
    v.impedir_reposo(false);
  }
  EXPECT_FALSE(b.nota(100ms));
  EXPECT_TRUE(b.otros.empty());
}

TEST(Vigia, BusDelSistemaSinLogindUnaNotaYNadaMas) {
  BusPrivado bus(BusPrivado::Tipo::Sistema, true);
  if (!bus.motivo.empty()) KESP_SIN_BUS_PRIVADO(bus.motivo);
  apoyo::CarpetaTemporal vacia;
  Variable sistema("DBUS_SYSTEM_BUS_ADDRESS", bus.direccion);
  Variable sesion("DBUS_SESSION_BUS_ADDRESS", sin_bus(vacia));
  Buzon b;
  Vigia v(b.buzon.remitente);
  const auto nota = b.nota();
  ASSERT_TRUE(nota);
  EXPECT_TRUE(nota->starts_with("vigilancia de energía ausente: logind: ")) << *nota;
  v.impedir_reposo(true);
  const auto reposo = b.nota();
  ASSERT_TRUE(reposo);
  EXPECT_TRUE(reposo->starts_with("impide el reposo: nada; sin logind (")) << *reposo;
  EXPECT_FALSE(b.nota(300ms));
}

TEST(Vigia, ElPortalDelEscritorioImpideSuspenderYReposar) {
  BusPrivado portal(BusPrivado::Tipo::Sesion);
  if (!portal.motivo.empty()) KESP_SIN_BUS_PRIVADO(portal.motivo);
  apoyo::CarpetaTemporal vacia;
  Variable sistema("DBUS_SYSTEM_BUS_ADDRESS", sin_bus(vacia));
  Variable sesion("DBUS_SESSION_BUS_ADDRESS", portal.direccion);
  Buzon b;
  {
    Vigia v(b.buzon.remitente);
    ASSERT_TRUE(b.nota());  // no system bus
    v.impedir_reposo(true);
    EXPECT_EQ(b.nota(), "impide el reposo: portal; sin logind (sin bus del sistema)");
    const auto inhibir = portal.llamadas("Inhibit");
    ASSERT_EQ(inhibir.size(), 1u);
    // No window, "suspend" (4) and "idle" (8), and why.
    EXPECT_EQ(inhibir[0], R"(Inhibit "" 12 {"reason": "grabando / recording"})");
    EXPECT_TRUE(portal.llamadas("Close").empty());
    v.impedir_reposo(false);
    for (int i = 0; i < 500 && portal.llamadas("Close").empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(portal.llamadas("Close").size(), 1u);
  }
}

}  // namespace
}  // namespace energia::so
