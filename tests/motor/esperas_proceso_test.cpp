// Inputs that stop delivering, a recorder that stands still, and a shell that goes away: the real
// program with its simulated sources, followed through its channel and its run log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <map>
#include <sstream>
#include <thread>

#include "apoyo/grabacion.h"
#include "apoyo/linea.h"

namespace {

using namespace apoyo;
namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;

std::size_t veces(const std::string& texto, const std::string& parte) {
  std::size_t n = 0;
  for (auto p = texto.find(parte); p != std::string::npos; p = texto.find(parte, p + 1)) ++n;
  return n;
}

// A run-log line "{ms} {message}" matched by `patron` (on the message): its time and captures.
struct LineaDelRegistro {
  std::uint64_t ms = 0;
  std::vector<std::uint64_t> numeros;
};

std::vector<LineaDelRegistro> lineas(const std::string& registro, const std::string& patron) {
  const std::regex re("^(\\d+) " + patron + "$");
  std::vector<LineaDelRegistro> r;
  std::istringstream in(registro);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, re)) continue;
    LineaDelRegistro x{std::stoull(m[1]), {}};
    for (std::size_t i = 2; i < m.size(); ++i) x.numeros.push_back(std::stoull(m[i]));
    r.push_back(std::move(x));
  }
  return r;
}

// Reads the channel (keeping every event) until the run log contains `texto`.
bool esperar_registro(Grabacion& g, Cliente& c, const std::string& texto, Milis limite) {
  const auto hasta = Reloj::now() + limite;
  while (Reloj::now() < hasta) {
    if (contiene(g.registro(), texto)) return true;
    c.leer(50ms);
  }
  return contiene(g.registro(), texto);
}

// Reads events until one "estado" event names the microphone state `estado`.
bool esperar_microfono(Cliente& c, const std::string& estado, Milis limite) {
  const auto hasta = Reloj::now() + limite;
  while (Reloj::now() < hasta) {
    auto e = c.esperar_evento("estado", std::chrono::duration_cast<Milis>(hasta - Reloj::now()));
    if (e && (*e)["microfono"]["estado"] == estado) return true;
  }
  return false;
}

// Reads until a "medida" satisfying `cumple` arrives; returns it.
template <typename F>
std::optional<comun::Json> esperar_medida(Cliente& c, F cumple, Milis limite) {
  const auto hasta = Reloj::now() + limite;
  while (Reloj::now() < hasta) {
    auto m = c.esperar_evento("medida", std::chrono::duration_cast<Milis>(hasta - Reloj::now()));
    if (m && cumple(*m)) return m;
  }
  return std::nullopt;
}

bool entregado(const comun::Json& medida) { return medida["microVacio"] == false; }
bool vacio(const comun::Json& medida) { return medida["microVacio"] == true; }

// Connects once the microphone's frames are being delivered (its channel is primed).
Cliente en_marcha(Grabacion& g) {
  Cliente c = g.conectar();
  EXPECT_TRUE(c.esperar_evento("estado"));
  EXPECT_TRUE(esperar_medida(c, entregado, 5s));
  std::this_thread::sleep_for(500ms);
  return c;
}

// --- late input --------------------------------------------------------------------------------

// Events seen since `desde` named `nombre`, with their bodies.
std::vector<comun::Json> desde_el(const Cliente& c, std::size_t desde, const std::string& nombre) {
  std::vector<comun::Json> r;
  for (std::size_t i = desde; i < c.eventos.size(); ++i)
    if (c.eventos[i].valor["evento"] == nombre) r.push_back(c.eventos[i].valor["datos"]);
  return r;
}

TEST(Esperas, UnCorteReconectaYUnaEntregaTardiaSeAgotaYVuelveSinHueco) {
  Grabacion g;
  Cliente c = en_marcha(g);

  // A cut is not late input: the input reconnects, then comes back as a new stream.
  std::size_t desde = c.eventos.size();
  auto r = c.pedir("simular", {{"cortarMs", 1500}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_TRUE(esperar_microfono(c, "reconectando", 3s));
  const std::size_t corte = c.eventos.size();
  EXPECT_TRUE(esperar_microfono(c, "capturando", 5s));
  const auto durante = desde_el(c, corte, "medida");
  EXPECT_TRUE(std::any_of(durante.begin(), durante.end(), vacio));
  EXPECT_TRUE(esperar_medida(c, entregado, 5s));
  EXPECT_FALSE(contiene(g.registro(), "espera agotada")) << g.registro();
  std::this_thread::sleep_for(500ms);

  // Samples held back 2 s: after 500 ms of patience the wait runs out, frames go on as silence
  // fill, and the input is back when its samples arrive.
  r = c.pedir("simular", {{"tardeMs", 2000}});
  ASSERT_TRUE(r);
  desde = c.eventos.size();
  ASSERT_TRUE(esperar_registro(g, c, "vuelve: micro tras", 10s)) << g.registro();

  const std::string log = g.registro();
  const auto agotada = lineas(log, "espera agotada: micro sin entregar desde hace (\\d+) ms, en (\\d+) ms");
  const auto vuelve = lineas(log, "vuelve: micro tras (\\d+) ms \\(la espera se agotó en (\\d+) ms\\)");
  ASSERT_EQ(agotada.size(), 1u) << log;
  ASSERT_EQ(vuelve.size(), 1u) << log;
  const std::uint64_t hace = agotada[0].numeros[0];
  EXPECT_GE(hace, 500u);  // the patience
  EXPECT_LT(hace, 2000u);
  EXPECT_EQ(vuelve[0].numeros[1], agotada[0].numeros[1]);  // the same position
  // The samples come back about 2 s after the delivery stopped, a little less after the wait
  // began (the ring still held about 100 ms).
  const std::uint64_t tras = vuelve[0].numeros[0];
  EXPECT_GE(tras, 1000u);
  EXPECT_LT(tras, 5000u);
  std::printf("[ medida ] espera agotada tras %llu ms; vuelve tras %llu ms, en %llu ms\n",
              static_cast<unsigned long long>(hace), static_cast<unsigned long long>(tras),
              static_cast<unsigned long long>(agotada[0].numeros[1]));
  EXPECT_FALSE(contiene(log, "espera agotada: sistema"));
  const auto tarde = desde_el(c, desde, "medida");
  EXPECT_TRUE(std::any_of(tarde.begin(), tarde.end(), vacio));
  EXPECT_TRUE(esperar_medida(c, entregado, 5s));

  EXPECT_TRUE(parar(g, c));
  EXPECT_EQ(g.diario()["huecos"], comun::Json::array());
  EXPECT_TRUE(c.vistos("hueco").empty());
}

TEST(Esperas, MicroQueNoVuelveEnDiezSegundosSeDaPorPerdido) {
  Grabacion g;
  Cliente c = en_marcha(g);

  auto r = c.pedir("simular", {{"tardeMs", 12000}});
  ASSERT_TRUE(r);
  ASSERT_TRUE(esperar_registro(g, c, "no vuelve: micro en 10 s", 16s)) << g.registro();
  std::string log = g.registro();
  const auto agotada = lineas(log, "espera agotada: micro sin entregar desde hace (\\d+) ms, en (\\d+) ms");
  const auto no_vuelve = lineas(log, "no vuelve: micro en 10 s");
  ASSERT_EQ(agotada.size(), 1u) << log;
  ASSERT_EQ(no_vuelve.size(), 1u) << log;
  // Given up 10 s after the wait began (the run log's clock is the wall clock).
  const std::uint64_t inicio = agotada[0].ms - agotada[0].numeros[0];
  const std::uint64_t tras = no_vuelve[0].ms - inicio;
  EXPECT_GE(tras, 9900u);
  EXPECT_LT(tras, 12000u);
  std::printf("[ medida ] no vuelve %llu ms después de empezar la espera\n", static_cast<unsigned long long>(tras));

  // When the samples do come back, the input simply delivers again: nothing more is reported.
  EXPECT_TRUE(esperar_medida(c, entregado, 6s));
  log = g.registro();
  EXPECT_FALSE(contiene(log, "vuelve: micro tras")) << log;
  EXPECT_EQ(veces(log, "espera agotada"), 1u) << log;
  EXPECT_TRUE(parar(g, c));
  EXPECT_EQ(g.diario()["huecos"], comun::Json::array());
}

// --- a recorder that stands still ---------------------------------------------------------------

// Stops the recorder for `ms` with the suspend probe; returns how long the probe took.
Milis detener(pid_t pid, std::uint64_t ms) {
  const auto antes = Reloj::now();
  const auto s = kesp({"suspender", "--pid", std::to_string(pid), "--ms", std::to_string(ms)});
  EXPECT_EQ(s.estado, 0) << s.error;
  return std::chrono::duration_cast<Milis>(Reloj::now() - antes);
}

TEST(Paron, TresSegundosSeRecuperanYOchoDejanUnHuecoSinRotar) {
  Grabacion g;
  Cliente c = en_marcha(g);

  // About 3 s: the input still holds them (it keeps the newest 5 s), so nothing is lost.
  auto r = c.pedir("estado");
  ASSERT_TRUE(r);
  const auto antes_ms = (*r)["datos"]["capturadoMs"].get<std::uint64_t>();
  const auto antes = Reloj::now();
  const Milis corto = detener(g.hijo.pid, 3000);
  std::this_thread::sleep_for(1s);
  r = c.pedir("estado");
  ASSERT_TRUE(r);
  const auto avance = (*r)["datos"]["capturadoMs"].get<std::uint64_t>() - antes_ms;
  const auto real = static_cast<std::uint64_t>(std::chrono::duration_cast<Milis>(Reloj::now() - antes).count());
  EXPECT_EQ((*r)["datos"]["huecos"], comun::Json::array());
  EXPECT_TRUE(c.vistos("hueco").empty());
  // Every millisecond of the stop was recorded (the engine keeps about 100 ms buffered).
  EXPECT_GE(avance + 300, real);
  EXPECT_LE(avance, real + 300);
  std::printf("[ medida ] detenido %lld ms: grabados %llu ms en %llu ms reales, sin hueco\n",
              static_cast<long long>(corto.count()), static_cast<unsigned long long>(avance),
              static_cast<unsigned long long>(real));

  // About 8 s: the oldest 3 s are gone and become one gap "paron"; no new part.
  const Milis largo = detener(g.hijo.pid, 8000);
  auto h = c.esperar_evento("hueco", 5s);
  ASSERT_TRUE(h) << g.registro();
  EXPECT_EQ((*h)["motivo"], "paron");
  const auto duracion = (*h)["duracionMs"].get<std::uint64_t>();
  // The stop less the 5 s the input keeps, in whole frames. The probe's own time (two runs of
  // "kill") is a little longer than the stop itself, and on a loaded machine the recorder runs
  // again a little after it is continued.
  const auto esperado = static_cast<std::uint64_t>(largo.count()) - 5000;
  EXPECT_GE(duracion + 500, esperado);
  EXPECT_LE(duracion, esperado + 300);
  EXPECT_GE(duracion, 2900u);
  EXPECT_LT(duracion, 4500u);
  EXPECT_EQ(duracion % 20, 0u);
  std::printf("[ medida ] detenido %lld ms: hueco paron de %llu ms en %llu ms\n",
              static_cast<long long>(largo.count()), static_cast<unsigned long long>(duracion),
              static_cast<unsigned long long>((*h)["posicionMs"].get<std::uint64_t>()));
  std::this_thread::sleep_for(1s);
  r = c.pedir("estado");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["datos"]["parte"], 1);
  EXPECT_EQ((*r)["datos"]["huecos"].size(), 1u);
  EXPECT_TRUE(c.vistos("parte").empty());

  EXPECT_TRUE(parar(g, c));
  const std::string log = g.registro();
  EXPECT_EQ(veces(log, "hueco paron"), 1u) << log;
  EXPECT_FALSE(contiene(log, "parte 2")) << log;
  EXPECT_FALSE(contiene(log, "despierta")) << log;  // a stop is not sleep
  const auto d = g.diario();
  ASSERT_EQ(d["huecos"].size(), 1u);
  EXPECT_EQ(d["huecos"][0]["duracionMs"], duracion);
  EXPECT_TRUE(g.trozos(2).empty());
}

// --- a shell that goes away ---------------------------------------------------------------------

// The relaunch stand-in: notes its pid and arguments, then becomes `sleep`, which keeps exactly
// the descriptors the recorder handed over (the standard ones pointed away from the test's own
// streams, so that a leftover sleeper holds no pipe of the test runner).
constexpr const char* kCarcasa =
    "#!/bin/sh\n"
    "echo \"$$ $*\" >> \"$1\"\n"
    "exec sleep 30 </dev/null >/dev/null 2>&1\n";

// This test process's own descriptors must not reach the recorder (and through it the shell).
void solo_lo_estandar_se_hereda() {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
}

std::vector<std::string> renglones(const std::string& ruta) {
  std::vector<std::string> r;
  std::istringstream in(fs::exists(ruta) ? leer_archivo(ruta) : "");
  for (std::string l; std::getline(in, l);) r.push_back(l);
  return r;
}

bool esperar_renglones(const std::string& ruta, std::size_t n, Milis limite) {
  const auto hasta = Reloj::now() + limite;
  while (Reloj::now() < hasta) {
    if (renglones(ruta).size() >= n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Descriptors of a process, with what each one refers to.
std::map<int, std::string> descriptores(pid_t pid) {
  std::map<int, std::string> r;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    r[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec).string();
  return r;
}

// Descriptors of a relaunched shell once it has become `sleep` and is sleeping: just after the
// exec, the dynamic loader briefly holds the libraries it opens.
std::map<int, std::string> descriptores_al_dormir(pid_t pid) {
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  std::map<int, std::string> antes;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    if (leer_archivo(comm) != "sleep\n" || estado_de(pid) != 'S') continue;
    auto ahora = descriptores(pid);
    if (ahora == antes) return ahora;
    antes = std::move(ahora);
  }
  ADD_FAILURE() << "la carcasa relanzada no llegó a dormir: " << leer_archivo(comm);
  return antes;
}

// Ends the stand-ins noted in the marker file, whatever way the test leaves.
struct Relanzadas {
  std::string marca;
  ~Relanzadas() {
    for (const auto& r : renglones(marca)) ::kill(std::stoi(r), SIGKILL);
  }
};

// Whether a process ignores SIGPIPE, as /proc/{pid}/status shows it.
bool ignora_sigpipe(pid_t pid) {
  std::istringstream in(leer_archivo("/proc/" + std::to_string(pid) + "/status"));
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("SigIgn:")) return (std::stoull(l.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1;
  ADD_FAILURE() << "sin SigIgn";
  return false;
}

TEST(Carcasa, SinDespedirseSeRelanzaTrasQuinceSegundosHastaTresVeces) {
  solo_lo_estandar_se_hereda();
  CarpetaTemporal aux;
  const std::string carcasa = aux.ruta + "/carcasa.sh";
  escribir_archivo(carcasa, kCarcasa);
  ASSERT_EQ(::chmod(carcasa.c_str(), 0755), 0);
  const std::string marca = aux.ruta + "/relanzada", marca_adios = aux.ruta + "/relanzada-tras-adios";
  const Relanzadas relanzadas{marca}, tras_adios{marca_adios};

  // Everything after "--relanzar" is the relaunch command, as it is.
  Grabacion g({"--relanzar", carcasa, marca, "dos palabras", "--carpeta", "x"});
  // Alongside: a shell that says goodbye is not relaunched, yet the orphan timeout still runs.
  Grabacion otra({"--huerfana-tras-s", "17", "--relanzar", carcasa, marca_adios});
  {
    Cliente c = otra.conectar();
    ASSERT_TRUE(c.esperar_evento("estado"));
    c.enviar({{"orden", "adios"}});
    EXPECT_TRUE(c.cerrado(5s));
  }

  for (std::size_t i = 1; i <= 3; ++i) {
    {
      Cliente c = g.conectar();
      ASSERT_TRUE(c.pedir("estado"));
    }  // gone without a goodbye
    ASSERT_TRUE(esperar_renglones(marca, i, 25s)) << g.registro();
    const auto r = renglones(marca);
    ASSERT_EQ(r.size(), i);
    const auto espacio = r.back().find(' ');
    EXPECT_EQ(r.back().substr(espacio + 1), marca + " dos palabras --carpeta x");
    const pid_t pid = std::stoi(r.back().substr(0, espacio));
    // Only the standard streams, though the recorder holds its log, lock, sockets...
    const auto fds = descriptores_al_dormir(pid);
    EXPECT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
    for (int fd : {0, 1, 2}) EXPECT_EQ(fds.count(fd), 1u) << ::testing::PrintToString(fds);
    EXPECT_GT(descriptores(g.hijo.pid).size(), 3u);
    // ...and a broken pipe ends it as usual, though the recorder ignores that signal.
    EXPECT_FALSE(ignora_sigpipe(pid));
    EXPECT_TRUE(ignora_sigpipe(g.hijo.pid));
  }

  // The goodbye: no relaunch at all, then the orphan end.
  auto fin = otra.esperar(15s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0);
  EXPECT_FALSE(fs::exists(marca_adios));
  const std::string log_adios = otra.registro();
  EXPECT_FALSE(contiene(log_adios, "relanza la carcasa")) << log_adios;
  EXPECT_FALSE(contiene(log_adios, "la carcasa se fue sin despedirse")) << log_adios;
  EXPECT_TRUE(contiene(log_adios, "nadie se reenganchó: huérfana")) << log_adios;
  EXPECT_EQ(otra.diario()["huerfana"], true);

  // A fourth departure within 600 s is not relaunched.
  {
    Cliente c = g.conectar();
    ASSERT_TRUE(c.pedir("estado"));
  }
  const auto salida = Reloj::now();
  while (veces(g.registro(), "la carcasa se fue sin despedirse") < 4 && Reloj::now() - salida < 5s)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(16500ms);  // the first three came 15 s after their departure
  EXPECT_EQ(renglones(marca).size(), 3u);

  Cliente c = g.conectar();
  EXPECT_TRUE(parar(g, c));

  // One attempt per departure, 15 s after it.
  const std::string log = g.registro();
  const auto idas = lineas(log, "la carcasa se fue sin despedirse");
  const auto relanzamientos = lineas(log, "relanza la carcasa: true");
  ASSERT_EQ(idas.size(), 4u) << log;
  ASSERT_EQ(relanzamientos.size(), 3u) << log;
  EXPECT_FALSE(contiene(log, "relanza la carcasa: false"));
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t tras = relanzamientos[i].ms - idas[i].ms;
    EXPECT_GE(tras, 15000u);
    EXPECT_LT(tras, 17000u);
    std::printf("[ medida ] relanzada %llu ms después de irse\n", static_cast<unsigned long long>(tras));
  }
}

}  // namespace
