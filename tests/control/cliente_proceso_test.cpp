// The command-line client, run as a real program against a channel served by this test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>

#include "banco.h"
#include "control/cliente.h"

namespace control {
namespace {

using namespace prueba;
namespace fs = std::filesystem;

const std::string kCliente = std::string(KESP_BIN_DIR) + "/kesp-cliente";

std::vector<std::string> argv_de(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kCliente};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs the client to its end and collects its exit status and both outputs. Passing nullopt as the
// secret runs it with the variable undefined, which one of the error cases relies on.
apoyo::Salida cliente(const std::vector<std::string>& args, std::optional<std::string> secreto = kSecreto) {
  return apoyo::ejecutar(argv_de(args), {{{"KESPKESP_SECRETO", secreto}}});
}

// Parses one JSON value per line and requires the last line to be finished. For "{}\n" the start
// index ends at 3, the size of the text; for "{}\n{" it stays at 3 while the size is 4, so the
// check fails. A complete line that is not JSON makes parse throw, which also fails the test.
std::vector<comun::Json> lineas_json(const std::string& salida) {
  std::vector<comun::Json> r;
  std::size_t desde = 0;
  for (std::size_t fin; (fin = salida.find('\n', desde)) != std::string::npos; desde = fin + 1)
    r.push_back(comun::Json::parse(salida.substr(desde, fin - desde)));
  EXPECT_EQ(desde, salida.size()) << "output ends mid-line";
  return r;
}

TEST(Cliente, EnviaOrdenesImprimeRespuestasYSeDespide) {
  BancoPublicado b;
  MotorDePrueba motor(b);
  // The bare word gets its id from the client, here 1, while the JSON object keeps its own "r1";
  // the replies below show both.
  const auto s = cliente({b.carpeta.ruta, "estado", R"({"orden":"rotar","id":"r1","extra":[1]})"});
  EXPECT_EQ(s.estado, cliente::kBien) << s.error;
  EXPECT_EQ(s.error, "");
  const auto lineas = lineas_json(s.salida);
  ASSERT_EQ(lineas.size(), 2u) << s.salida;
  EXPECT_EQ(lineas[0], (comun::Json{{"id", 1}, {"ok", true}, {"orden", "estado"}}));
  EXPECT_EQ(lineas[1], (comun::Json{{"id", "r1"}, {"ok", true}, {"orden", "rotar"}}));
  EXPECT_EQ(s.salida.find(kSecreto), std::string::npos);
  // The client can exit before the engine thread has read the disconnection, so this waits for the
  // fourth entry instead of looking at once.
  EXPECT_EQ(motor.lo_visto(4),
            (std::vector<std::string>{"conectada 1", "orden estado", "orden rotar", "desconectada 1 adios"}));
}

TEST(Cliente, UnaOrdenRechazadaTieneSuEstadoYNoSigue) {
  BancoPublicado b;
  MotorDePrueba motor(b);
  const auto s = cliente({b.carpeta.ruta, "estado", "mala", "rotar"});
  EXPECT_EQ(s.estado, cliente::kRechazada) << s.error;
  // Commands are numbered from 1, so the rejected one is quoted with id 2.
  EXPECT_NE(s.error.find("kesp-cliente: {\"id\":2,\"orden\":\"mala\"} rechazada: no me gusta"), std::string::npos)
      << s.error;
  const auto lineas = lineas_json(s.salida);
  // The rejection is printed on standard output like any other reply, hence two lines; the third
  // command gets none because it is never sent.
  ASSERT_EQ(lineas.size(), 2u) << s.salida;
  EXPECT_EQ(lineas[1]["ok"], false);
  EXPECT_EQ(motor.lo_visto(4),
            (std::vector<std::string>{"conectada 1", "orden estado", "orden mala", "desconectada 1 adios"}));
}

TEST(Cliente, SigueLosEventosElTiempoPedido) {
  BancoPublicado b;
  MotorDePrueba motor(b, 10ms);
  // At one event every 10 ms, half a second allows about 50; asking for only 10 below leaves room
  // for a slow machine.
  const auto s = cliente({b.carpeta.ruta, "--durante", "0.5", "--sin-adios"});
  EXPECT_EQ(s.estado, cliente::kBien) << s.error;
  const auto lineas = lineas_json(s.salida);
  ASSERT_GE(lineas.size(), 10u);
  for (std::size_t i = 1; i < lineas.size(); ++i) {
    EXPECT_EQ(lineas[i]["evento"], "medida");
    // The engine counts events from before the client connects, so the first number is not fixed.
    // Each later one must be exactly one more, which catches lost, repeated or reordered events.
    EXPECT_EQ(lineas[i]["datos"]["n"], lineas[i - 1]["datos"]["n"].get<int>() + 1);
  }
  // Without the farewell the entry has no "adios" suffix.
  EXPECT_EQ(motor.lo_visto(2).back(), "desconectada 1");
}

TEST(Cliente, ErroresClaros) {
  BancoPublicado b;
  // Each folder stands for one way in which canal.json can be useless: missing, naming a closed
  // port, a finished process, another program or no process, or not being a regular file.
  apoyo::CarpetaTemporal vacia, muerta, terminada, ajena, sin_pid, tuberia;
  publicar(muerta.ruta, suplente().hijo.pid, 1);  // nobody listens on 1
  pid_t ido;
  {
    apoyo::Hijo h = apoyo::lanzar({"true"});
    ido = h.pid;
    // Waiting also reaps the child; left as a zombie, its pid would still exist when the client
    // looks it up.
    h.esperar();
  }
  // This file and the two for another program and for no pid carry the live channel's port, so a
  // client that skipped the process check would connect and upset the count at the end.
  publicar(terminada.ruta, ido, b.canal.puerto);
  publicar(ajena.ruta, ::getpid(), b.canal.puerto);  // alive, but not a recorder
  apoyo::escribir_archivo(sin_pid.ruta + "/canal.json", "{\"puerto\":" + std::to_string(b.canal.puerto) + "}");
  ASSERT_EQ(::mkfifo((tuberia.ruta + "/canal.json").c_str(), 0600), 0);  // read, it would block for ever
  struct Caso {
    std::vector<std::string> args;
    std::optional<std::string> secreto;
    int estado;
    std::string mensaje;
  };
  // Only the wrong-secret case should reach the live channel. The cases before it fail on the
  // file, the process or the closed port, and those after it are usage errors found before
  // connecting.
  const std::vector<Caso> casos = {
      {{vacia.ruta, "estado"}, kSecreto, cliente::kFallo, "no hay canal.json en " + vacia.ruta},
      {{muerta.ruta, "estado"}, kSecreto, cliente::kFallo, "conexión rechazada en 127.0.0.1:1"},
      {{terminada.ruta, "estado"}, kSecreto, cliente::kFallo,
       "el grabador de canal.json (pid " + std::to_string(ido) + ") ya no está"},
      {{ajena.ruta, "estado"}, kSecreto, cliente::kFallo,
       "el proceso " + std::to_string(::getpid()) + " de canal.json no es el grabador"},
      {{sin_pid.ruta, "estado"}, kSecreto, cliente::kFallo, sin_pid.ruta + "/canal.json no dice qué proceso graba"},
      {{tuberia.ruta, "estado"}, kSecreto, cliente::kFallo, tuberia.ruta + "/canal.json no es un archivo normal"},
      {{b.carpeta.ruta, "estado"}, kSecreto + "x", cliente::kCerradaPorElGrabador,
       "el grabador cerró la conexión antes de contestar al saludo"},
      {{b.carpeta.ruta, "estado"}, std::nullopt, cliente::kUso, "KESPKESP_SECRETO no está definido"},
      {{b.carpeta.ruta, "[1]"}, kSecreto, cliente::kUso, "orden no válida"},
      {{b.carpeta.ruta, "{\"orden\":"}, kSecreto, cliente::kUso, "no es un objeto JSON"},
      {{b.carpeta.ruta, "--durante"}, kSecreto, cliente::kUso, "--durante necesita unos segundos"},
      {{}, kSecreto, cliente::kUso, "falta la carpeta"},
  };
  for (const auto& c : casos) {
    const auto s = cliente(c.args, c.secreto);
    EXPECT_EQ(s.estado, c.estado) << c.mensaje << ": " << s.error;
    EXPECT_NE(s.error.find("kesp-cliente: " + c.mensaje), std::string::npos) << s.error;
    EXPECT_EQ(s.error.find(kSecreto), std::string::npos);
    EXPECT_EQ(s.salida, "");
  }
  // The secret went to none of the ports that were not a recorder's: the only connections the
  // channel saw are the attempts with the wrong secret, which used up the first numbers.
  Cliente c(b.canal.puerto);
  c.saludar();
  // Every accepted connection takes a number even if its handshake fails. The wrong secret is
  // tried kIntentos times, so this client must get the next number; a higher one would mean that
  // another case had connected too.
  EXPECT_EQ(b.esperar<Conectada>().conexion, cliente::kIntentos + 1u);
}

TEST(Cliente, SinRespuestaEsUnFalloYSeDespide) {
  BancoPublicado b;  // nobody reads the inbox
  // The channel accepts the command but no engine answers it, so the 0.3 second limit is what ends
  // the wait.
  const auto s = cliente({b.carpeta.ruta, "estado", "--espera", "0.3"});
  EXPECT_EQ(s.estado, cliente::kFallo);
  EXPECT_NE(s.error.find("sin respuesta a {\"id\":1,\"orden\":\"estado\"}"), std::string::npos) << s.error;
  // The inbox kept these messages while the client ran. Each call fails on a message of another
  // kind, so the order is checked as well: connected, command, farewell.
  b.esperar<Conectada>();
  EXPECT_EQ(b.esperar<Orden>().orden, "estado");
  EXPECT_TRUE(b.esperar<Desconectada>().adios);
}

TEST(Cliente, UnErrorDeLecturaTambienSeDespide) {
  BancoPublicado b;
  auto s = std::async(std::launch::async, [&] { return cliente({b.carpeta.ruta, "estado"}); });
  const auto n = b.esperar<Conectada>().conexion;
  // Taking the command first ensures that the bad bytes arrive while the client is waiting for its
  // reply.
  EXPECT_EQ(b.esperar<Orden>().orden, "estado");
  b.canal.enviar(n, "{\"id\":\"\xff\"}\n");  // not UTF-8
  const auto salida = s.get();
  EXPECT_EQ(salida.estado, cliente::kFallo);
  EXPECT_NE(salida.error.find("error al leer del grabador"), std::string::npos) << salida.error;
  EXPECT_TRUE(b.esperar<Desconectada>().adios);
}

// Ctrl-C while following events, and while waiting for a reply: status 130, and "adios" said.
TEST(Cliente, CtrlCSaleCon130DespuesDeDespedirse) {
  for (const std::string extra : {"--seguir", "estado"}) {
    BancoPublicado b;  // nobody answers
    // Started with lanzar, not the helper above, because the signal needs the pid of a client that
    // is still running.
    apoyo::Hijo h = apoyo::lanzar(argv_de({b.carpeta.ruta, extra}), {{{"KESPKESP_SECRETO", kSecreto}}});
    // These waits put the client in the state under test before the signal: admitted and, for
    // "estado", with its command already sent.
    b.esperar<Conectada>();
    if (extra == "estado") b.esperar<Orden>();
    ::kill(h.pid, SIGINT);
    const int estado = h.esperar();
    // WIFEXITED is false for a process killed by a signal, so the client has to catch SIGINT and
    // return 130 (128 + 2) itself.
    ASSERT_TRUE(WIFEXITED(estado)) << extra;
    EXPECT_EQ(WEXITSTATUS(estado), 130) << extra;
    EXPECT_TRUE(b.esperar<Desconectada>().adios) << extra;
  }
}

}  // namespace
}  // namespace control
