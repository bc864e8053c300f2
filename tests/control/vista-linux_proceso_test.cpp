// The live view of kesp-cliente in a real pseudo-terminal, driven by a recording of the simulated
// sources: what a person sees while it records, and the terminal handed back on Ctrl-C.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "apoyo/grabacion.h"
#include "apoyo/linea.h"
#include "control/cliente.h"

namespace {

using namespace apoyo;
using Reloj = std::chrono::steady_clock;

const std::string kCliente = std::string(KESP_BIN_DIR) + "/kesp-cliente";

// kesp-cliente on the slave side of a fresh pseudo-terminal of 100 columns; the test reads the
// master side.
struct Terminal {
  int maestro = -1;
  pid_t pid = -1;
  std::string recibido;

  explicit Terminal(const std::vector<std::string>& args) {
    winsize w{};
    w.ws_col = 100;
    w.ws_row = 30;
    pid = ::forkpty(&maestro, nullptr, nullptr, &w);
    if (pid == 0) {
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kCliente.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::setenv("KESPKESP_SECRETO", kSecreto.c_str(), 1);
      ::execv(kCliente.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (maestro >= 0) ::close(maestro);
  }

  // Reads what the client writes for `durante` (or until it closes the terminal).
  void leer(std::chrono::milliseconds durante) {
    const auto hasta = Reloj::now() + durante;
    char buf[65536];
    while (Reloj::now() < hasta) {
      pollfd p{maestro, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(maestro, buf, sizeof buf);
      if (n <= 0) return;
      recibido.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Whole frames drawn so far, escapes removed: each starts at "cursor home" and ends before the
  // next one.
  std::vector<std::string> pantallas() const {
    std::vector<std::string> r;
    static const std::regex kEscape("\x1b\\[[0-9;?]*[A-Za-z]");
    std::size_t desde = recibido.find("\x1b[H");
    while (desde != std::string::npos) {
      const std::size_t fin = recibido.find("\x1b[J", desde);
      if (fin == std::string::npos) break;
      r.push_back(std::regex_replace(recibido.substr(desde, fin - desde), kEscape, ""));
      desde = recibido.find("\x1b[H", fin);
    }
    return r;
  }
};

// The dBFS figure of the line that starts with `fuente`, or none.
std::optional<std::string> nivel(const std::string& pantalla, const std::string& fuente) {
  const std::regex r("\n" + fuente + " +[^\n]*?(-?[0-9]+,[0-9]|—) dBFS");
  std::smatch m;
  if (!std::regex_search(pantalla, m, r)) return std::nullopt;
  return m[1].str();
}

std::string capturado(const std::string& pantalla) {
  std::smatch m;
  return std::regex_search(pantalla, m, std::regex("capturado ([0-9]+:[0-9]{2}:[0-9]{2})")) ? m[1].str() : "";
}

TEST(Vista, EnUnTerminalLasBarrasElEstadoYElTiempoSeMuevenYLaPausaSeVe) {
  Grabacion g({"--audio-del-equipo"});
  {
    Cliente c = g.conectar();
    ASSERT_TRUE(c.esperar_evento("estado"));
    c.enviar({{"orden", "adios"}});
    ASSERT_TRUE(c.cerrado(5s));  // the view is left as the only client: its farewell shows
  }
  const Entorno con_secreto{{{"KESPKESP_SECRETO", kSecreto}}};
  Terminal t({g.carpeta, "--ver"});
  ASSERT_GT(t.pid, 0);
  t.leer(4500ms);

  const auto pantallas = t.pantallas();
  // About ten a second; a loaded machine may draw fewer.
  ASSERT_GE(pantallas.size(), 15u) << t.recibido.substr(0, 2000);
  const std::string& ultima = pantallas.back();
  EXPECT_TRUE(contiene(ultima, "● GRABANDO")) << ultima;
  EXPECT_TRUE(contiene(ultima, "reunión «prueba»")) << ultima;
  EXPECT_TRUE(std::regex_search(ultima, std::regex("\nmicrófono +capturando"))) << ultima;
  EXPECT_TRUE(std::regex_search(ultima, std::regex("\nequipo +capturando"))) << ultima;
  std::set<std::string> micro, equipo, tiempos;
  for (const auto& p : pantallas) {
    if (auto n = nivel(p, "micrófono")) micro.insert(*n);
    if (auto n = nivel(p, "equipo")) equipo.insert(*n);
    tiempos.insert(capturado(p));
  }
  EXPECT_GE(micro.size(), 2u) << "the microphone's bar stood still";
  EXPECT_GE(equipo.size(), 2u) << "the computer audio's bar stood still";
  EXPECT_GE(tiempos.size(), 3u) << "the captured time stood still";
  EXPECT_TRUE(contiene(ultima, "█")) << ultima;

  const auto pausa = ejecutar({kCliente, g.carpeta, "pausar"}, con_secreto);  // another client pauses
  ASSERT_EQ(pausa.estado, 0) << pausa.error;
  t.leer(3000ms);  // the view asks for a snapshot every second
  const auto tras_pausa = t.pantallas();
  ASSERT_FALSE(tras_pausa.empty());
  EXPECT_TRUE(contiene(tras_pausa.back(), "‖ EN PAUSA")) << tras_pausa.back();
  EXPECT_TRUE(contiene(tras_pausa.back(), "en pausa")) << tras_pausa.back();         // among the events
  EXPECT_TRUE(contiene(tras_pausa.back(), "trozo p1/0 sellado")) << tras_pausa.back();  // the pause sealed it

  // Ctrl-C: the terminal as it was (main screen, cursor shown, echo back on), then goodbye.
  const std::size_t antes_de_salir = t.recibido.size();
  ::kill(t.pid, SIGINT);
  t.leer(4000ms);
  int estado = 0;
  ASSERT_EQ(::waitpid(t.pid, &estado, 0), t.pid);
  t.pid = -1;
  EXPECT_TRUE(WIFEXITED(estado));
  EXPECT_EQ(WEXITSTATUS(estado), control::cliente::por_senal(SIGINT));
  const std::string cola = t.recibido.substr(antes_de_salir);
  EXPECT_TRUE(contiene(cola, "\x1b[?25h")) << "cursor left hidden";
  EXPECT_TRUE(contiene(cola, "\x1b[?1049l")) << "alternate screen left on";
  EXPECT_TRUE(contiene(cola, "kesp-cliente: ‖ EN PAUSA · parte 1")) << cola;
  termios modos{};
  ASSERT_EQ(::tcgetattr(t.maestro, &modos), 0);
  EXPECT_TRUE(modos.c_lflag & ECHO) << "echo left off";
  // It said goodbye: the recorder does not take it for a shell that vanished.
  const auto parada = ejecutar({kCliente, g.carpeta, "parar"}, con_secreto);
  ASSERT_EQ(parada.estado, 0) << parada.error;
  const auto fin = g.esperar(15s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0);
  EXPECT_FALSE(contiene(g.registro(), "sin despedirse")) << g.registro();
}

TEST(Vista, SinTerminalSonLineasJsonComoSiempre) {
  Grabacion g({"--audio-del-equipo"});
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  const auto s = ejecutar({kCliente, g.carpeta, "--ver", "--durante", "1.5"}, {{{"KESPKESP_SECRETO", kSecreto}}});
  EXPECT_EQ(s.estado, 0) << s.error;
  EXPECT_EQ(s.salida.find('\x1b'), std::string::npos) << "escapes in a pipe";
  std::size_t medidas = 0, desde = 0;
  for (std::size_t fin; (fin = s.salida.find('\n', desde)) != std::string::npos; desde = fin + 1) {
    const auto v = comun::Json::parse(s.salida.substr(desde, fin - desde), nullptr, false);
    ASSERT_TRUE(v.is_object()) << s.salida.substr(desde, fin - desde);
    medidas += v.value("evento", "") == "medida";
  }
  EXPECT_EQ(desde, s.salida.size());
  EXPECT_GE(medidas, 5u) << s.salida;
  ASSERT_TRUE(parar(g, c));
}

}  // namespace
