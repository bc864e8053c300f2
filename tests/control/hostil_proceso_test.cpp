// Any local process can connect to the control channel. One that opens connections and never
// says hello must not take the descriptors the recording needs for its next chunk file, nor keep
// the shell out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apoyo/grabacion.h"
#include "comun/fd.h"

namespace {

using namespace apoyo;
using Reloj = std::chrono::steady_clock;

// A shell that sets descriptor limits with `ulimit` and then runs the recorder in its place.
std::vector<std::string> con_ulimit(const std::string& opciones) {
  return {"/bin/sh", "-c", "ulimit " + opciones + " && exec \"$@\"", "sh"};
}

std::optional<std::uint16_t> puerto_publicado(const std::string& carpeta) {
  for (int i = 0; i < 1000; ++i) {
    const auto v = comun::Json::parse(leer_archivo(carpeta + "/canal.json"), nullptr, false);
    if (v.is_object() && v.contains("puerto")) return v["puerto"].get<std::uint16_t>();
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A connection attempt that never waits, so a full backlog cannot stall the flood.
comun::Fd conectar_sin_esperar(std::uint16_t puerto) {
  comun::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(puerto);
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(s.get(), reinterpret_cast<const sockaddr*>(&dir), sizeof dir);  // EINPROGRESS is fine
  return s;
}

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> limites_de_descriptores(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  for (std::string linea; std::getline(f, linea);) {
    if (!linea.starts_with("Max open files")) continue;
    std::istringstream campos(linea.substr(std::string("Max open files").size()));
    std::string blando, duro;
    campos >> blando >> duro;
    return {blando, duro};
  }
  return {};
}

TEST(Aforo, UnaRiadaDeConexionesMudasNoParaLaGrabacion) {
  // 256 descriptors in all: without a cap, ~80 silent connections would take them.
  Grabacion g({}, std::nullopt, {}, con_ulimit("-n 256"));
  const auto puerto = puerto_publicado(g.carpeta);
  ASSERT_TRUE(puerto);

  // 400 connections that never speak, each one reopened as soon as the recorder closes it, for
  // 15 s: the recording seals its first chunk and opens the next one meanwhile.
  std::vector<comun::Fd> mudas(400);
  const auto hasta = Reloj::now() + 15s;
  std::size_t reabiertas = 0;
  while (Reloj::now() < hasta) {
    std::vector<pollfd> p;
    for (auto& m : mudas) {
      if (!m) {
        m = conectar_sin_esperar(*puerto);
        ++reabiertas;
      }
      p.push_back({m.get(), POLLIN, 0});
    }
    ::poll(p.data(), p.size(), 50);
    for (std::size_t i = 0; i < p.size(); ++i)
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) mudas[i].cerrar();
  }
  EXPECT_GT(reabiertas, mudas.size());  // the recorder did turn connections away
  ASSERT_FALSE(g.esperar(0ms)) << g.registro();
  mudas.clear();

  // The shell still gets in (the silent ones are gone), and the recording is whole.
  Cliente c = g.conectar();
  const auto r = c.pedir("parar");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true) << *r;
  const auto fin = g.esperar(10s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0) << g.registro();
  EXPECT_GE(g.trozos(1).size(), 2u);
  EXPECT_FALSE(contiene(g.registro(), "escritura:")) << g.registro();
}

// Another process: `n` connections that never speak, each reopened as soon as the recorder closes
// it, until the process is killed. Only system calls on fixed arrays: it runs in a forked child.
[[noreturn]] void inundar(std::uint16_t puerto) {
  constexpr int kN = 400;
  pollfd p[kN];
  for (auto& x : p) x = {-1, POLLIN, 0};
  for (;;) {
    for (auto& x : p) {
      if (x.fd >= 0) continue;
      x.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in dir{};
      dir.sin_family = AF_INET;
      dir.sin_port = htons(puerto);
      dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(x.fd, reinterpret_cast<const sockaddr*>(&dir), sizeof dir);
    }
    ::poll(p, kN, 50);
    for (auto& x : p) {
      if (x.revents & (POLLIN | POLLHUP | POLLERR)) {
        ::close(x.fd);
        x.fd = -1;
      }
      x.revents = 0;
    }
  }
}

TEST(Aforo, UnaRiadaDeOtroProcesoNoDejaFueraALaCarcasa) {
  Grabacion g;
  const auto puerto = puerto_publicado(g.carpeta);
  ASSERT_TRUE(puerto);
  const pid_t riada = ::fork();
  ASSERT_GE(riada, 0);
  if (riada == 0) inundar(*puerto);
  Hijo inundando(riada);  // killed when the test ends
  std::this_thread::sleep_for(1500ms);  // every hello place taken, and taken again

  // The shell connects and authenticates every time: a new connection always gets its chance.
  const std::string cliente = std::string(KESP_BIN_DIR) + "/kesp-cliente";
  for (int i = 0; i < 8; ++i) {
    const Salida s = ejecutar({cliente, g.carpeta, "estado"}, {{{"KESPKESP_SECRETO", kSecreto}}});
    EXPECT_EQ(s.estado, 0) << "intento " << i << ": " << s.error;
    EXPECT_TRUE(contiene(s.salida, "\"ok\":true")) << s.salida;
  }
  inundando = Hijo();
  ASSERT_FALSE(g.esperar(0ms)) << g.registro();
  Cliente c = g.conectar();
  ASSERT_TRUE(c.pedir("parar"));
  const auto fin = g.esperar(10s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0);
}

TEST(Peticiones, LoQueMandaUnClienteNoFalsificaLineasDelRegistro) {
  Grabacion g;
  Cliente c = g.conectar();
  const auto r = c.pedir("x\n1700000000000 sellada");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], false);
  ASSERT_TRUE(c.pedir("elegirEntrada", {{"id", "mic\r\n1700000000000 descartada\u001b[2J"}}));
  ASSERT_TRUE(c.pedir("parar"));
  ASSERT_TRUE(g.esperar(10s));
  const std::string log = g.registro();
  EXPECT_TRUE(contiene(log, R"( x\n1700000000000 sellada: orden desconocida: x\n1700000000000 sellada)")) << log;
  EXPECT_TRUE(contiene(log, R"( micrófono elegido: mic\r\n1700000000000 descartada\u001b[2J)")) << log;
  std::istringstream lineas(log);
  for (std::string l; std::getline(lineas, l);) {
    EXPECT_FALSE(l.starts_with("1700000000000")) << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
  }
}

// The recorder's threads whose name starts with `prefijo` and ends with `sufijo`.
std::size_t hilos(pid_t pid, const std::string& prefijo, const std::string& sufijo) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string nombre;
    std::getline(std::ifstream(t.path() / "comm"), nombre);
    n += nombre.starts_with(prefijo) && nombre.ends_with(sufijo);
  }
  return n;
}

// An admitted connection that sends commands as fast as it can (and reads every reply) for a few
// seconds: the engine still produces its frames on time, so the levels reach another connection
// ten times a second and no stall is recorded.
TEST(Peticiones, UnaRiadaDeOrdenesNoFrenaLasTramas) {
  Grabacion g;
  Cliente testigo = g.conectar();
  ASSERT_TRUE(testigo.esperar_evento("medida"));
  Cliente riada = g.conectar();
  std::atomic<bool> parar = false;
  std::thread escritor([&] {
    std::string lote;
    for (int i = 0; i < 512; ++i) lote += "{\"orden\":\"estado\"}\n";
    while (!parar && ::send(riada.fd.get(), lote.data(), lote.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  std::thread lector([&] {
    char basura[65536];
    while (::recv(riada.fd.get(), basura, sizeof basura, 0) > 0) {
    }
  });
  std::vector<Reloj::time_point> llegadas;
  const auto hasta = Reloj::now() + 5s;
  while (Reloj::now() < hasta) {
    auto l = testigo.leer(500ms);
    if (l && l->valor.is_object() && l->valor.value("evento", "") == "medida") llegadas.push_back(Reloj::now());
  }
  parar = true;
  ::shutdown(riada.fd.get(), SHUT_RDWR);
  escritor.join();
  lector.join();

  ASSERT_GE(llegadas.size(), 2u);
  Reloj::duration mayor{};
  for (std::size_t i = 1; i < llegadas.size(); ++i) mayor = std::max(mayor, llegadas[i] - llegadas[i - 1]);
  std::printf("[ medida ] %zu levels in 5 s of flood, longest interval %lld ms\n", llegadas.size(),
              static_cast<long long>(std::chrono::duration_cast<Milis>(mayor).count()));
  EXPECT_GE(llegadas.size(), 25u);  // ten a second when on time; generous for a loaded machine
  EXPECT_LT(mayor, 1000ms);         // a stall of a second or more is recorded as a gap
  ASSERT_TRUE(testigo.pedir("parar"));
  ASSERT_TRUE(g.esperar(10s));
  const auto d = g.diario();
  for (const auto& h : d["huecos"]) EXPECT_NE(h["motivo"], "paron") << h;
}

// A connection that asks for much, reads nothing and says goodbye: its writer, blocked on the
// full socket, gives up after a while instead of holding its place (a thread and its
// descriptors) for ever.
TEST(Aforo, UnEscritorAtascadoSueltaSuPlaza) {
  Grabacion g;
  Cliente testigo = g.conectar();
  const auto puerto = puerto_publicado(g.carpeta);
  ASSERT_TRUE(puerto);
  comun::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int pequeno = 4096;
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &pequeno, sizeof pequeno);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(*puerto);
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s.get(), reinterpret_cast<const sockaddr*>(&dir), sizeof dir), 0);
  std::string todo = "{\"hola\":\"" + kSecreto + "\"}\n";
  // Each reply echoes a 60 KB "id": 150 of them are more than any socket buffers hold, and fewer
  // lines than a connection's queue, so nothing drops the connection but its own writer.
  const std::string relleno(60000, 'x');
  for (int i = 0; i < 150; ++i) todo += "{\"orden\":\"estado\",\"id\":\"" + relleno + "\"}\n";
  todo += "{\"orden\":\"adios\"}\n";
  ASSERT_EQ(::send(s.get(), todo.data(), todo.size(), MSG_NOSIGNAL), static_cast<ssize_t>(todo.size()));

  const auto desde = Reloj::now();
  bool admitida = false;
  while (Reloj::now() - desde < 5s && !(admitida = hilos(g.hijo.pid, "canal-", "-salida") == 2))
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(admitida);
  bool suelto = false;
  while (Reloj::now() - desde < 30s && !(suelto = hilos(g.hijo.pid, "canal-", "-salida") == 1))
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(suelto) << "the blocked writer still holds its place";
  ASSERT_TRUE(testigo.pedir("parar"));
  ASSERT_TRUE(g.esperar(10s));
}

TEST(Peticiones, UnIdAnidadoMilesDeNivelesNoTumbaAlGrabador) {
  // A 1 MiB stack for the engine's thread, as tight as some systems give: without a bound on the
  // nesting, copying and writing out the "id" of the reply recurses past it.
  Grabacion g({}, std::nullopt, {}, con_ulimit("-s 1024"));
  Cliente c = g.conectar();
  // As deep as one line of 64 KiB can nest.
  const std::size_t niveles = (65536 - 32) / 2;
  c.enviar_linea("{\"orden\":\"estado\",\"id\":" + std::string(niveles, '[') + std::string(niveles, ']') + "}");
  const auto r = c.pedir("estado");
  ASSERT_TRUE(r) << g.registro();
  EXPECT_EQ((*r)["ok"], true);
  ASSERT_TRUE(c.pedir("parar"));
  const auto fin = g.esperar(10s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0);
}

TEST(Aforo, ElLimiteBlandoDeDescriptoresSubeAlDuro) {
  Grabacion g({}, std::nullopt, {}, con_ulimit("-Sn 64"));
  ASSERT_TRUE(puerto_publicado(g.carpeta));
  const auto [blando, duro] = limites_de_descriptores(g.hijo.pid);
  ASSERT_NE(duro, "");
  ASSERT_NE(duro, "64");  // otherwise there is nothing to raise
  EXPECT_EQ(blando, duro);
}

}  // namespace
