// A recording steered by a shell, end to end: the real program, its channel and its folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "apoyo/grabacion.h"

namespace {

using namespace apoyo;
namespace fs = std::filesystem;

// The line was written compactly with every object's members in ascending key order.
bool ordenada(const std::string& texto) { return comun::compacto(comun::Json::parse(texto)) == texto; }

// Counts occurrences, overlapping ones included, because each search resumes one character after
// the last match: "aa" in "aaa" gives 2.
std::size_t veces(const std::string& texto, const std::string& parte) {
  std::size_t n = 0;
  for (auto p = texto.find(parte); p != std::string::npos; p = texto.find(parte, p + 1)) ++n;
  return n;
}

// One recording goes through all its steps in order, and later checks rest on earlier ones: the
// log and journal read at the end must reflect the mute, the rotation and the device choices made
// on the way.
TEST(Sesion, OrdenesRespuestasYEventos) {
  Grabacion g({"--audio-del-equipo"});
  Cliente c = g.conectar();

  auto estado = c.esperar_evento("estado");
  ASSERT_TRUE(estado);
  EXPECT_EQ((*estado)["microfono"]["estado"], "capturando");
  EXPECT_EQ((*estado)["audioDelEquipo"]["disponibilidad"], "disponible");
  EXPECT_EQ((*estado)["version"], "1.1.0");
  EXPECT_TRUE(ordenada(c.eventos.back().texto)) << c.eventos.back().texto;

  // Levels about every 100 ms, with the computer audio's while it is on.
  for (int i = 0; i < 3; ++i) {
    // Each pass needs a fresh "medida", so the level of the computer audio has to be present in
    // three measures, not just in the first.
    auto m = c.esperar_evento("medida");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->contains("sistemaDbfs"));
    EXPECT_EQ((*m)["microSilenciado"], false);
  }
  auto r = c.pedir("audioDelEquipo", {{"activo", false}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["datos"]["audioDelEquipo"]["activo"], false);
  auto m = c.esperar_evento("medida");
  ASSERT_TRUE(m);
  // With the computer audio off the key is left out altogether, rather than sent with a silent
  // value.
  EXPECT_FALSE(m->contains("sistemaDbfs"));
  EXPECT_EQ((*m)["microVacio"], false);  // the microphone delivers

  // The snapshot: every key, compact and ordered at every level.
  c.enviar({{"orden", "estado"}});
  // Events and replies share the channel. The loop drops lines that carry "evento" and stops at
  // the first reply, or with nothing if no line comes within 5 s.
  std::optional<Linea> sin_id;
  while ((sin_id = c.leer(5s)) && sin_id->valor.contains("evento")) {
  }
  ASSERT_TRUE(sin_id);
  // The order was sent without an "id", so the reply carries a null one.
  EXPECT_TRUE(sin_id->valor["id"].is_null());
  EXPECT_TRUE(ordenada(sin_id->texto)) << sin_id->texto;
  const auto& datos = sin_id->valor["datos"];
  for (const char* k : {"audioDelEquipo", "capturadoMs", "entrada", "estado", "huecos", "indice", "meetingId",
                        "microfono", "parte", "pid", "recursos", "retenidoMs", "selladoMs", "version"})
    EXPECT_TRUE(datos.contains(k)) << k;
  // Together with the 14 names checked above, the exact size means that a new key in the snapshot
  // must also be added to this list.
  EXPECT_EQ(datos.size(), 14u);
  EXPECT_EQ(datos["huecos"], comun::Json::array());
  EXPECT_TRUE(datos["entrada"].is_null());
  EXPECT_TRUE(datos["audioDelEquipo"]["salida"].is_null());
  EXPECT_GT(datos["recursos"]["memoriaPrivada"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(datos["meetingId"], "prueba");

  // Pause twice, resume: the second pause changes nothing.
  r = c.pedir("pausar");
  EXPECT_EQ((*r)["datos"]["estado"], "Paused");
  const auto capturado = (*r)["datos"]["capturadoMs"];
  std::this_thread::sleep_for(300ms);
  r = c.pedir("pausar");
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["datos"]["capturadoMs"], capturado);  // the position stands still while paused
  r = c.pedir("reanudar");
  EXPECT_EQ((*r)["datos"]["estado"], "Recording");

  std::this_thread::sleep_for(1500ms);  // a cluster or more in the open chunk
  // Events that arrive while an order waits for its reply are kept in c.eventos, so this index
  // marks where those caused by "rotar" begin.
  const std::size_t antes = c.eventos.size();
  r = c.pedir("rotar");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["datos"]["parte"], 2);
  ASSERT_GE(c.eventos.size(), antes + 2);
  std::vector<std::string> nombres;
  for (std::size_t i = antes; i < c.eventos.size(); ++i) {
    const std::string n = c.eventos[i].valor["evento"];
    // Measures keep coming during the rotation and are filtered out, leaving just the order of the
    // two events under test.
    if (n == "trozo" || n == "parte") nombres.push_back(n);
  }
  // The chunk of the old part is announced before the new part, so a client can still file it
  // under part 1.
  EXPECT_EQ(nombres, (std::vector<std::string>{"trozo", "parte"}));
  EXPECT_EQ(c.vistos("parte").back(), (comun::Json{{"parte", 2}}));

  // Muting twice leaves the same state, and the second order must not write a second log line; the
  // count of "micrófono silenciado" near the end checks that.
  r = c.pedir("silenciarMicrofono", {{"silenciado", true}});
  r = c.pedir("silenciarMicrofono", {{"silenciado", true}});
  EXPECT_EQ((*r)["datos"]["microfono"]["silenciado"], true);
  r = c.pedir("elegirEntrada", {{"id", "predeterminada"}});
  EXPECT_EQ((*r)["datos"]["entrada"], "predeterminada");
  r = c.pedir("elegirSalida", {{"id", "predeterminada"}});
  // The default output is reported as null, while the default input above keeps its name
  // "predeterminada". The journal makes the same distinction.
  EXPECT_TRUE((*r)["datos"]["audioDelEquipo"]["salida"].is_null());
  // A negative number, 2^32 (one more than 32 unsigned bits can hold) and a string: each is still
  // answered with ok.
  for (const comun::Json& pid : {comun::Json(-1), comun::Json(4294967296LL), comun::Json("123")}) {
    r = c.pedir("excluir", {{"pid", pid}});
    EXPECT_EQ((*r)["ok"], true);
  }
  // Order names are case-sensitive: "estado" was answered above, while "Estado" is unknown and is
  // quoted back in the error.
  r = c.pedir("Estado");
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["error"], "orden desconocida: Estado");
  r = c.pedir("simular", {{"fuente", "ambas"}, {"tardeMs", 100}});
  EXPECT_EQ((*r)["ok"], true);

  // Stop: "sellada" goes out before the reply, and nothing after it.
  r = c.pedir("parar");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["datos"]["estado"], "Sealed");
  ASSERT_FALSE(c.vistos("sellada").empty());
  EXPECT_EQ(c.eventos.back().valor["evento"], "sellada");
  // A whole second without a line shows that no measure or other event follows the reply to
  // "parar".
  EXPECT_FALSE(c.leer(1s).has_value());
  auto fin = g.esperar(10s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0);

  // Every chunk announced; "selladoMs" is the running sum of their lengths.
  std::uint64_t suma = 0;
  // With chunks of 2000 and 1500 ms, for instance, "selladoMs" would have to read 2000 and then
  // 3500.
  for (const auto& t : c.vistos("trozo")) {
    suma += t["ms"].get<std::uint64_t>();
    EXPECT_EQ(t["selladoMs"].get<std::uint64_t>(), suma);
  }
  const auto d = g.diario();
  EXPECT_EQ(d["estado"], "Sealed");
  // The journal counts frames of 20 ms, so 150 frames stand for 3000 ms. This ties the saved
  // journal to the lengths announced on the channel.
  EXPECT_EQ(d["tramas"].get<std::uint64_t>() * 20, suma);
  EXPECT_EQ(d["entradaId"], "predeterminada");
  EXPECT_TRUE(d["salidaId"].is_null());
  // Passing false selects the ".part" files, so this says that no chunk of part 2 was left open.
  EXPECT_TRUE(g.trozos(2, false).empty());

  const std::string log = g.registro();
  for (const char* linea : {"arranca 1.1.0 pid ", "parte 2", "micrófono elegido: predeterminada",
                            "audio del equipo, salida elegida: la de siempre", "Estado: orden desconocida: Estado",
                            "sellada", "sale 0"})
    EXPECT_TRUE(contiene(log, linea)) << linea << "\n" << log;
  EXPECT_EQ(veces(log, "micrófono silenciado"), 1u);
  // The secret given to the process must not reach its log.
  EXPECT_FALSE(contiene(log, kSecreto));
}

// Discarding ends the process normally but seals nothing: the ".part" file remains and the journal
// still says "Recording", in contrast to "parar", which leaves it "Sealed".
TEST(Sesion, DescartarDejaElTrozoAbierto) {
  Grabacion g;
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  // Gives the recording time to put audio in the open chunk before it is discarded.
  std::this_thread::sleep_for(1500ms);
  auto r = c.pedir("descartar");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  auto fin = g.esperar(10s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0);
  EXPECT_EQ(g.trozos(1, false).size(), 1u);
  EXPECT_EQ(g.diario()["estado"], "Recording");
  EXPECT_TRUE(contiene(g.registro(), "descartada"));
}

// No client ever connects, so after the 2 s given on the command line the program has to seal the
// recording by itself, mark it as orphaned and exit with 0.
TEST(Sesion, SinCarcasaTerminaHuerfana) {
  Grabacion g({"--huerfana-tras-s", "2"});
  auto fin = g.esperar(15s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0);
  const auto d = g.diario();
  EXPECT_EQ(d["estado"], "Sealed");
  EXPECT_EQ(d["huerfana"], true);
  // Two seconds are 100 frames of 20 ms; 90 frames, or 1.8 s, leaves some room for the start of
  // the capture.
  EXPECT_GE(d["tramas"].get<std::uint64_t>(), 90u);
  EXPECT_TRUE(g.trozos(1, false).empty());
  EXPECT_TRUE(contiene(g.registro(), "nadie se reenganchó: huérfana"));
}

TEST(Sesion, SinCapturaDeAudioLoDiceSinInventarSonido) {
  // "--fuente sistema" on a machine where no sound server answers.
  CarpetaTemporal raiz;
  const std::string carpeta = raiz.ruta + "/g";
  // PULSE_SERVER names a socket inside the temporary folder that nothing listens on, so the result
  // does not depend on whether the machine has a sound server.
  Hijo h = lanzar({kPrograma, "grabar", "--carpeta", carpeta, "--reunion", "r", "--audio-del-equipo"},
                  {{{"KESPKESP_SECRETO", kSecreto}, {"PULSE_SERVER", "unix:" + raiz.ruta + "/no-hay"}}});
  auto c = Cliente::conectar(carpeta);
  ASSERT_TRUE(c);
  auto estado = c->esperar_evento("estado");
  ASSERT_TRUE(estado);
  // The first "estado" may predate the failed connection. Up to 20 further events are awaited, 1 s
  // each, and the newest one is kept for the checks below.
  for (int i = 0; i < 20 && (*estado)["microfono"]["estado"] != "noDisponible"; ++i) {
    auto otro = c->esperar_evento("estado", 1s);
    if (otro) estado = otro;
  }
  EXPECT_EQ((*estado)["microfono"]["estado"], "noDisponible");
  EXPECT_EQ((*estado)["audioDelEquipo"]["estado"], "noDisponible");
  EXPECT_EQ((*estado)["audioDelEquipo"]["disponibilidad"], "noDisponible");
  auto m = c->esperar_evento("medida");
  ASSERT_TRUE(m);
  // An empty microphone is stated outright by "microVacio"; the level of -120 that goes with it is
  // a number a client could otherwise take for a very quiet room.
  EXPECT_EQ((*m)["microVacio"], true);
  EXPECT_EQ((*m)["dbfs"], -120.0);
  auto r = c->pedir("audioDelEquipo", {{"activo", true}});
  EXPECT_EQ((*r)["error"], "audio del equipo noDisponible");
  // The recording can still be stopped in the normal way, and the process exits with 0 although no
  // device ever worked.
  r = c->pedir("parar");
  EXPECT_EQ((*r)["ok"], true);
  const int estado_fin = h.esperar();
  EXPECT_TRUE(WIFEXITED(estado_fin) && WEXITSTATUS(estado_fin) == 0);
  EXPECT_TRUE(contiene(leer_archivo(carpeta + "/motor.log"), "micrófono: no hay servidor de sonido"));
}

// The signals that end a recording: the session's end (SIGTERM), Ctrl-C (SIGINT), a closed
// terminal (SIGHUP). Each seals the open chunk and saves the journal, then the process ends by it.
struct Terminacion {
  int senal;
  const char* linea;  // in motor.log
};

// GoogleTest calls this to print the parameter, so a case shows as TERM, INT or HUP instead of raw
// bytes.
void PrintTo(const Terminacion& t, std::ostream* os) { *os << ::sigabbrev_np(t.senal); }

class Terminar : public ::testing::TestWithParam<Terminacion> {};

TEST_P(Terminar, SellaGuardaYMuerePorLaSenal) {
  const Terminacion& t = GetParam();
  Grabacion g;
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  std::this_thread::sleep_for(2500ms);
  // The clock starts just before the signal, so the time measured covers sealing, saving and the
  // end of the process.
  const auto antes = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(g.hijo.pid, t.senal), 0);
  auto fin = g.esperar(10s);
  const auto tardo = std::chrono::steady_clock::now() - antes;
  ASSERT_TRUE(fin);
  // The parent must see a death by the signal itself and not an ordinary exit code, so that a
  // shell or session manager can tell why the program ended.
  EXPECT_EQ(fin->senal, t.senal);
  EXPECT_LT(tardo, 3500ms);  // the engine acknowledges at once; 3 s is the longest wait
  EXPECT_TRUE(contiene(g.registro(), t.linea)) << g.registro();
  const auto d = g.diario();
  // The 2.5 s waited are 125 frames; asking for 100 allows half a second of delay in starting.
  EXPECT_GE(d["tramas"].get<std::uint64_t>(), 100u);  // the open chunk was sealed and counted
  EXPECT_EQ(g.trozos(1).size(), 1u);
  EXPECT_TRUE(g.trozos(1, false).empty());  // no ".part" left
  EXPECT_FALSE(contiene(g.registro(), "sale "));  // it never returned: the signal ended it
}

INSTANTIATE_TEST_SUITE_P(Senales, Terminar,
                         ::testing::Values(Terminacion{SIGTERM, "fin de la sesión del sistema: se sella"},
                                           Terminacion{SIGINT, "Ctrl-C (SIGINT): se sella"},
                                           Terminacion{SIGHUP, "se cerró el terminal (SIGHUP): se sella"}));

// Started under "nohup" (SIGHUP ignored): a closed terminal does not end the recording.
TEST(Terminar, SIGHUPIgnoradoAlEmpezarSigueIgnorado) {
  // An ignored signal stays ignored across exec, which is how the shell passes the setting on. The
  // last "sh" becomes $0, so "$@" holds just the program and its arguments. Because exec keeps the
  // process id, kill below reaches the recorder and not a shell.
  Grabacion g({}, std::nullopt, {}, {"sh", "-c", "trap '' HUP; exec \"$@\"", "sh"});
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  ASSERT_EQ(::kill(g.hijo.pid, SIGHUP), 0);
  std::this_thread::sleep_for(500ms);
  // A wait of 0 ms only polls: no result means the process is still running half a second after
  // the signal.
  EXPECT_FALSE(g.esperar(0ms));
  auto r = c.pedir("parar");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  auto fin = g.esperar(10s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0);
  EXPECT_FALSE(contiene(g.registro(), "SIGHUP"));
}

// While one recording holds the folder, both a second "grabar" and a "sellar" must give up with
// exit code 3, and the first one must go on undisturbed.
TEST(Arranque, SegundoGrabarEnLaMismaCarpetaEstaBloqueado) {
  Grabacion g;
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  const std::string log_antes = g.registro();
  const auto s = kesp({"grabar", "--carpeta", g.carpeta, "--reunion", "otra"}, {{{"KESPKESP_SECRETO", kSecreto}}});
  EXPECT_EQ(s.estado, 3);
  // Only the beginning is compared, because the running recording may add lines of its own in the
  // meantime; what was already there must not be cut or rewritten.
  EXPECT_EQ(g.registro().substr(0, log_antes.size()), log_antes);
  EXPECT_FALSE(contiene(g.registro(), "otra"));
  const auto sellar = kesp({"sellar", "--carpeta", g.carpeta});
  EXPECT_EQ(sellar.estado, 3);
  // The refused commands did not harm the first recording: it still takes the order and ends.
  c.pedir("parar");
  EXPECT_TRUE(g.esperar(10s));
}

}  // namespace
