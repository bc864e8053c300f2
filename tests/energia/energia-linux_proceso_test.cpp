// A real recording under a mock logind on a private system bus: the lid closes (the chunk is
// sealed and the journal saved before the sleep is let go), the machine wakes (the recording goes
// on), the system shuts down, the run stops (nothing of ours is left held), and with no system bus
// at all the recording is unaffected.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "apoyo/bus.h"
#include "apoyo/grabacion.h"

namespace {

using namespace apoyo;
using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

std::size_t lineas_con(const std::string& texto, const std::string& parte) {
  std::istringstream in(texto);
  std::size_t n = 0;
  for (std::string l; std::getline(in, l);) n += contiene(l, parte);
  return n;
}

bool esperar_registro(const Grabacion& g, const std::string& parte, std::chrono::milliseconds limite = 10s) {
  const auto hasta = Reloj::now() + limite;
  while (!contiene(g.registro(), parte)) {
    if (Reloj::now() > hasta) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Descriptors of process `pid` beyond the standard streams that a spawned child would inherit.
std::vector<std::string> heredables(pid_t pid) {
  std::vector<std::string> r;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/fd", ec)) {
    const std::string n = e.path().filename().string();
    if (std::stoi(n) <= 2) continue;
    std::istringstream info(leer_archivo(dir + "/fdinfo/" + n));
    for (std::string l; std::getline(info, l);) {
      if (!l.starts_with("flags:")) continue;
      if ((std::stoul(l.substr(6), nullptr, 8) & 02000000) == 0) {  // O_CLOEXEC
        std::error_code e2;
        r.push_back(n + " -> " + std::filesystem::read_symlink(e.path(), e2).string());
      }
    }
  }
  return r;
}

auto con(const char* que, const char* modo) {
  return [=](const std::vector<Inhibidor>& v) { return hay(v, que, modo); };
}
auto sin(const char* que, const char* modo) {
  return [=](const std::vector<Inhibidor>& v) { return !hay(v, que, modo); };
}

struct Energia : testing::Test {
  BusPrivado bus{BusPrivado::Tipo::Sistema};
  CarpetaTemporal vacia;
  // The machine's own session bus is never touched.
  Entorno entorno() const {
    return {{{"DBUS_SYSTEM_BUS_ADDRESS", bus.direccion}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + vacia.ruta + "/no"}}};
  }
};

TEST_F(Energia, ElSuenoEsperaAQueLaGrabacionEsteSelladaYAlDespertarSigue) {
  if (!bus.motivo.empty()) KESP_SIN_BUS_PRIVADO(bus.motivo);
  Grabacion g({}, std::nullopt, entorno());
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  ASSERT_TRUE(bus.esperar_nuestros(
      [](const auto& v) { return hay(v, "sleep", "delay") && hay(v, "shutdown", "delay") && hay(v, "idle", "block"); },
      10s));
  EXPECT_TRUE(esperar_registro(g, "impide el reposo: logind"));
  EXPECT_EQ(lineas_con(g.registro(), "vigila la energía con logind"), 1u);
  // A relaunched shell must never hold the machine back for us: no inhibitor leaks into a child.
  // (What the test itself passed down to the recorder is not the recorder's doing.)
  auto propios = heredables(g.hijo.pid);
  const auto del_test = heredables(::getpid());
  std::erase_if(propios, [&](const std::string& d) { return std::ranges::find(del_test, d) != del_test.end(); });
  EXPECT_EQ(propios, std::vector<std::string>{});
  std::this_thread::sleep_for(2500ms);  // a chunk under way

  const auto antes = Reloj::now();
  bus.preparar_sueno(true);
  ASSERT_TRUE(bus.esperar_nuestros(sin("sleep", "delay"), 10s));
  const auto tardo = Reloj::now() - antes;
  // The moment the sleep is let go, everything is on disk: no chunk left open, the journal counts it.
  EXPECT_TRUE(g.trozos(1, false).empty());
  EXPECT_FALSE(g.trozos(1).empty());
  const std::uint64_t tramas = g.diario()["tramas"].get<std::uint64_t>();
  EXPECT_GE(tramas, 100u);
  EXPECT_TRUE(contiene(g.registro(), "el equipo se suspende: se sella"));
  EXPECT_LT(tardo, 1400ms);  // the engine answered: it was not the 1.5 s limit
  EXPECT_TRUE(hay(bus.nuestros(), "idle", "block"));

  std::this_thread::sleep_for(500ms);
  bus.preparar_sueno(false);
  ASSERT_TRUE(bus.esperar_nuestros(con("sleep", "delay"), 10s));  // the next sleep is held back again
  EXPECT_TRUE(esperar_registro(g, "despierta tras "));
  std::this_thread::sleep_for(1500ms);
  auto r = c.pedir("parar");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  auto fin = g.esperar(10s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0);

  const auto d = g.diario();
  EXPECT_GT(d["tramas"].get<std::uint64_t>(), tramas + 50);  // recording went on after waking
  std::size_t suspensiones = 0;
  for (const auto& h : d["huecos"]) suspensiones += h["motivo"] == "suspension";
  EXPECT_EQ(suspensiones, 1u);
  // The run is over: nothing of ours is held any more.
  EXPECT_TRUE(bus.esperar_nuestros([](const auto& v) { return v.empty(); }, 5s));
}

// Another local user sends logind's signals to the recorder's connection, and broadcasts them
// from its own: the recording goes on untouched and holds the machine back as before.
TEST_F(Energia, UnAvisoFalsoNoSellaNiSueltaNada) {
  if (!bus.motivo.empty()) KESP_SIN_BUS_PRIVADO(bus.motivo);
  Grabacion g({}, std::nullopt, entorno());
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  ASSERT_TRUE(bus.esperar_nuestros(
      [](const auto& v) { return hay(v, "sleep", "delay") && hay(v, "shutdown", "delay"); }, 10s));
  const auto suyas = bus.conexiones_de(g.hijo.pid);
  ASSERT_FALSE(suyas.empty());
  for (const char* senal : {"PrepareForSleep", "PrepareForShutdown"}) {
    for (const auto& destino : suyas) bus.falsificar(senal, true, destino);
    bus.falsificar(senal, true);
  }
  std::this_thread::sleep_for(2000ms);
  EXPECT_FALSE(contiene(g.registro(), "el equipo se suspende")) << g.registro();
  EXPECT_FALSE(contiene(g.registro(), "fin de la sesión del sistema")) << g.registro();
  const auto v = bus.nuestros();
  EXPECT_TRUE(hay(v, "sleep", "delay") && hay(v, "shutdown", "delay"));

  // logind's own notice still seals.
  bus.preparar_sueno(true);
  ASSERT_TRUE(bus.esperar_nuestros(sin("sleep", "delay"), 10s));
  EXPECT_TRUE(esperar_registro(g, "el equipo se suspende: se sella"));
  std::this_thread::sleep_for(500ms);
  bus.preparar_sueno(false);
  EXPECT_TRUE(esperar_registro(g, "despierta tras "));
  std::this_thread::sleep_for(1500ms);
  auto r = c.pedir("parar");
  ASSERT_TRUE(r);
  auto fin = g.esperar(10s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0);
  const auto d = g.diario();  // one gap, the real sleep's: none from the forged notices
  std::size_t suspensiones = 0;
  for (const auto& h : d["huecos"]) suspensiones += h["motivo"] == "suspension";
  EXPECT_EQ(suspensiones, 1u) << d.dump();
}

TEST_F(Energia, ElApagadoSellaGuardaYSueltaSinMatarElProceso) {
  if (!bus.motivo.empty()) KESP_SIN_BUS_PRIVADO(bus.motivo);
  Grabacion g({}, std::nullopt, entorno());
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  ASSERT_TRUE(bus.esperar_nuestros(con("shutdown", "delay"), 10s));
  std::this_thread::sleep_for(2500ms);

  const auto antes = Reloj::now();
  bus.preparar_apagado(true);
  ASSERT_TRUE(bus.esperar_nuestros(sin("shutdown", "delay"), 10s));
  EXPECT_LT(Reloj::now() - antes, 2500ms);  // the engine answered; 3 s is the limit
  EXPECT_TRUE(contiene(g.registro(), "fin de la sesión del sistema: se sella"));
  EXPECT_TRUE(g.trozos(1, false).empty());
  EXPECT_GE(g.diario()["tramas"].get<std::uint64_t>(), 100u);
  EXPECT_FALSE(g.esperar(500ms));  // still running: the system ends it in its own time

  auto r = c.pedir("parar");
  ASSERT_TRUE(r);
  auto fin = g.esperar(10s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0);
  EXPECT_TRUE(bus.esperar_nuestros([](const auto& v) { return v.empty(); }, 5s));
}

TEST(EnergiaSinBus, LaGrabacionNoSeEnteraYUnaLineaLoDice) {
  CarpetaTemporal vacia;
  const std::string nada = "unix:path=" + vacia.ruta + "/no";
  Grabacion g({}, std::nullopt, {{{"DBUS_SYSTEM_BUS_ADDRESS", nada}, {"DBUS_SESSION_BUS_ADDRESS", nada}}});
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  EXPECT_TRUE(esperar_registro(g, "impide el reposo: "));
  std::this_thread::sleep_for(1500ms);
  auto r = c.pedir("parar");
  ASSERT_TRUE(r);
  auto fin = g.esperar(10s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0);
  const std::string registro = g.registro();
  EXPECT_EQ(lineas_con(registro, "vigilancia de energía ausente: sin bus del sistema"), 1u) << registro;
  EXPECT_EQ(lineas_con(registro, "energía"), 1u) << registro;
  EXPECT_FALSE(g.trozos(1).empty());
  EXPECT_GE(g.diario()["tramas"].get<std::uint64_t>(), 50u);
}

}  // namespace
