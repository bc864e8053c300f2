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
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "apoyo/grabacion.h"
#include "apoyo/linea.h"
#include "banco.h"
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

  explicit Terminal(const std::vector<std::string>& args, unsigned short columnas = 100, unsigned short filas = 30,
                    const std::string& secreto = kSecreto) {
    winsize w{};
    w.ws_col = columnas;
    w.ws_row = filas;
    pid = ::forkpty(&maestro, nullptr, nullptr, &w);
    if (pid == 0) {
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kCliente.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::setenv("KESPKESP_SECRETO", secreto.c_str(), 1);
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

// What a lying recorder sends to the live view, served by this test's channel.
struct VistaDeUnGrabadorQueMiente {
  control::prueba::BancoPublicado banco;
  std::unique_ptr<Terminal> t;
  std::uint64_t conexion = 0;

  VistaDeUnGrabadorQueMiente(unsigned short columnas = 100, unsigned short filas = 30) {
    t = std::make_unique<Terminal>(std::vector<std::string>{banco.carpeta.ruta, "--ver"}, columnas, filas,
                                   control::prueba::kSecreto);
    conexion = banco.esperar<control::Conectada>().conexion;
  }
  void enviar(const std::string& linea) { banco.canal.enviar(conexion, linea + "\n"); }

  // The terminal as the client found it: main screen, cursor shown, echo on.
  void devuelto(const std::string& cola) const {
    EXPECT_TRUE(contiene(cola, "\x1b[?25h")) << "cursor left hidden";
    EXPECT_TRUE(contiene(cola, "\x1b[?1049l")) << "alternate screen left on";
    termios modos{};
    ASSERT_EQ(::tcgetattr(t->maestro, &modos), 0);
    EXPECT_TRUE(modos.c_lflag & ECHO) << "echo left off";
  }

  // Ctrl-C: it must still be alive to take it, and leave with 130.
  std::string salir() {
    const std::size_t antes = t->recibido.size();
    ::kill(t->pid, SIGINT);
    t->leer(3000ms);
    int estado = 0;
    EXPECT_EQ(::waitpid(t->pid, &estado, 0), t->pid);
    t->pid = -1;
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == control::cliente::por_senal(SIGINT))
        << (WIFSIGNALED(estado) ? "killed by signal " + std::to_string(WTERMSIG(estado)) : "");
    return t->recibido.substr(antes);
  }
};

const std::string kEstado =
    R"({"datos":{"estado":"Recording","meetingId":"m","parte":1,"microfono":{"estado":"capturando","silenciado":false},)"
    R"("audioDelEquipo":{"activo":true,"estado":"capturando"}},"evento":"estado"})";

TEST(VistaHostil, CamposDeTipoEquivocadoNoLaTumban) {
  const std::vector<std::string> lineas = {
      R"({"datos":{"microfono":{"estado":"capturando","silenciado":"si"}},"evento":"estado"})",
      R"({"datos":{"audioDelEquipo":{"activo":1,"estado":["x"]},"meetingId":7,"estado":{}},"evento":"estado"})",
      R"({"datos":{"microDbfs":"alto","microSilenciado":"no","capturadoMs":-5,"dbfs":[]},"evento":"medida"})",
      R"({"datos":{"parte":"dos","indice":{},"ms":null,"bytes":"mucho"},"evento":"trozo"})",
      R"({"datos":[1,2],"evento":"hueco"})",
      R"({"datos":{"motivo":5,"duracionMs":"x"},"evento":"hueco"})",
      R"({"datos":{"microfono":{"estado":"capturando","silenciado":"si"}},"id":"vista","ok":true})",
      R"({"error":{"a":[1]},"id":"x","ok":"quizá"})",
  };
  for (const auto& linea : lineas) {
    VistaDeUnGrabadorQueMiente v;
    v.enviar(kEstado);
    v.enviar(linea);
    v.t->leer(600ms);
    ASSERT_EQ(::waitpid(v.t->pid, nullptr, WNOHANG), 0) << "died on " << linea;
    const std::string cola = v.salir();
    v.devuelto(cola);
  }
}

TEST(VistaHostil, UnaSenalFatalDevuelveElTerminal) {
  for (const int senal : {SIGSEGV, SIGABRT, SIGQUIT, SIGBUS}) {
    VistaDeUnGrabadorQueMiente v;
    v.enviar(kEstado);
    v.t->leer(500ms);
    const std::size_t antes = v.t->recibido.size();
    ::kill(v.t->pid, senal);
    v.t->leer(2000ms);
    int estado = 0;
    ASSERT_EQ(::waitpid(v.t->pid, &estado, 0), v.t->pid);
    v.t->pid = -1;
    EXPECT_TRUE(WIFSIGNALED(estado) && WTERMSIG(estado) == senal) << senal;  // still dies by it
    v.devuelto(v.t->recibido.substr(antes));
  }
}

// Escapes, bidirectional controls and endless junk from the recorder's side: nothing reaches the
// terminal raw, and what is not JSON is kept in a bounded space.
TEST(VistaHostil, NadaDelGrabadorLlegaCrudoAlTerminal) {
  VistaDeUnGrabadorQueMiente v;
  v.enviar(R"({"datos":{"estado":"Recording","meetingId":"\u001b]0;titulo\u0007\u001b[31mrojo\u202e\u009b2J",)"
           R"("microfono":{"estado":"\u001b[5mparpadeo","silenciado":false}},"evento":"estado"})");
  v.enviar(R"({"datos":{"motivo":"\u2066x\u2069\u001bc","duracionMs":1,"posicionMs":0},"evento":"hueco"})");
  // In batches: the channel drops a connection that lets 1024 lines wait.
  for (int i = 0; i < 3000; ++i) {
    v.enviar("\x1b]2;otro titulo\x07 basura " + std::to_string(i) + " \xe2\x80\xae");
    if (i % 200 == 199) std::this_thread::sleep_for(100ms);
  }
  v.enviar(std::string(300000, '['));
  v.t->leer(3000ms);
  ASSERT_EQ(::waitpid(v.t->pid, nullptr, WNOHANG), 0) << "died";
  const std::string cola = v.salir();
  v.devuelto(cola);
  // Every escape sequence the client wrote is one of its own: cursor moves, erasing, bold.
  static const std::regex kPropias("\x1b(\\[[0-9;?]*[HJKlhm])");
  const std::string sin_propias = std::regex_replace(v.t->recibido, kPropias, "");
  EXPECT_EQ(sin_propias.find('\x1b'), std::string::npos) << sin_propias.substr(sin_propias.find('\x1b'), 80);
  EXPECT_EQ(sin_propias.find('\x07'), std::string::npos);
  for (const char* crudo : {"\xe2\x80\xae", "\xc2\x9b", "\xe2\x81\xa6", "\xe2\x81\xa9"})
    EXPECT_FALSE(contiene(v.t->recibido, crudo)) << "raw control reached the terminal";
  EXPECT_TRUE(contiene(cola, "3001 líneas que no eran JSON")) << cola;
  EXPECT_LT(cola.size(), 4096u) << "what was not JSON was kept whole";
}

// Wide characters take two columns: every line drawn fits the window, down to 20 × 5, and the
// header is the top of the screen.
TEST(VistaHostil, CaracteresAnchosCabenEnUnaVentanaPequena) {
  for (const auto& [columnas, filas] : {std::pair<unsigned short, unsigned short>{20, 5}, {33, 8}, {100, 30}}) {
    VistaDeUnGrabadorQueMiente v(columnas, filas);
    v.enviar(R"({"datos":{"estado":"Recording","meetingId":"会議会議会議会議会議会議会議会議会議会議会議会議",)"
             R"("microfono":{"estado":"録音中録音中録音中","silenciado":false},"parte":1},"evento":"estado"})");
    v.enviar(R"({"datos":{"motivo":"ｆｕｌｌｗｉｄｔｈ😀😀😀😀😀😀😀😀😀😀","duracionMs":1,"posicionMs":0},"evento":"hueco"})");
    v.t->leer(1500ms);
    const auto pantallas = v.t->pantallas();
    ASSERT_FALSE(pantallas.empty());
    const std::string& ultima = pantallas.back();
    std::vector<std::string> filas_dibujadas;
    std::size_t desde = 0;
    // The terminal turns each "\n" into "\r\n": a row ends in "\r\r\n".
    for (std::size_t fin; (fin = ultima.find("\r\r\n", desde)) != std::string::npos; desde = fin + 3)
      filas_dibujadas.push_back(ultima.substr(desde, fin - desde));
    ASSERT_LE(filas_dibujadas.size(), filas - 1u) << ultima;
    ASSERT_GE(filas_dibujadas.size(), 2u) << ultima;
    EXPECT_TRUE(filas_dibujadas[0].starts_with("kesp-cliente")) << filas_dibujadas[0];
    EXPECT_TRUE(filas_dibujadas[1].starts_with("● GRABANDO")) << filas_dibujadas[1];
    for (const auto& f : filas_dibujadas) {
      // Counted here on its own: CJK ideographs, fullwidth forms and emoji two, the rest one.
      std::size_t ancho = 0;
      for (std::size_t i = 0; i < f.size();) {
        const auto b = static_cast<unsigned char>(f[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        const std::string c = f.substr(i, n);
        const bool ancha = n == 4 || (n == 3 && (c >= "\xe3\x80\x80" && c < "\xea\x80\x80")) ||
                           (n == 3 && c >= "\xef\xbc\x80" && c <= "\xef\xbd\xa0");
        ancho += ancha ? 2 : 1;
        i += n;
      }
      EXPECT_LE(ancho, columnas) << f;
    }
    v.devuelto(v.salir());
  }
}

}  // namespace
