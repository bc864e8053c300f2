// A second Ctrl-C while the recorder seals does not cut the seal short. The power-cut filesystem
// holds the recorder inside the first disk operation of its seal (a write or sync of the open
// chunk, or of the journal), and the second SIGINT arrives right there.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "apagon/montaje.h"
#include "apoyo/grabacion.h"

namespace {

using namespace apagon;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kLinea = "Ctrl-C (SIGINT): se sella";

TEST(Senales, UnSegundoCtrlCDuranteElSelladoNoLoCorta) {
  Montaje m;
  APAGON_MONTADO(m);
  const fs::path registro = m.fondo / "grabacion" / "motor.log";
  std::atomic<pid_t> pid{-1};
  std::atomic<bool> sellando{false};  // the engine logged the first Ctrl-C: its seal comes next
  std::atomic<bool> hecho{false};
  std::string retenida;  // the operation the second Ctrl-C came in; read once `hecho` is set
  m.sistema->observar([&](const Operacion& op, Momento momento) {
    if (hecho) return;
    if (op.ruta.ends_with("/motor.log")) {
      // The backing folder, never the mount, is read here: this is the filesystem's own thread.
      if (momento == Momento::despues && op.tipo == Tipo::escritura)
        sellando = apoyo::contiene(apoyo::leer_archivo(registro), kLinea);
      return;
    }
    if (!sellando || momento != Momento::antes) return;
    retenida = std::string(nombre(op.tipo)) + " " + op.ruta;
    ::kill(pid, SIGINT);
    std::this_thread::sleep_for(300ms);  // the recorder stands still inside that operation
    hecho = true;
  });

  apoyo::Grabacion g({}, (m.punto / "grabacion").string());
  pid = g.hijo.pid;
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(::kill(g.hijo.pid, SIGINT), 0);
  auto fin = g.esperar(10s);
  m.sistema->observar(nullptr);
  ASSERT_TRUE(fin);
  ASSERT_TRUE(hecho) << "the second Ctrl-C was never sent during the seal";
  EXPECT_EQ(fin->senal, SIGINT) << retenida;
  const comun::Json d = g.diario();
  EXPECT_GE(d["tramas"].get<std::uint64_t>(), 100u) << retenida;  // the open chunk was counted
  EXPECT_EQ(g.trozos(1).size(), 1u) << retenida;
  EXPECT_TRUE(g.trozos(1, false).empty()) << retenida;  // and lost its ".part"
  const std::string log = g.registro();
  EXPECT_EQ(log.find(kLinea), log.rfind(kLinea)) << log;  // the second one changed nothing
}

}  // namespace
