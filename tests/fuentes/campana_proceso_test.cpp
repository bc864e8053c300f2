// A seeded campaign of faults on a real sound server while the test players play into the
// microphone and the output: faults drawn from a table at random moments, several a minute, each
// undone after a random while. The seed, the number of faults and the longest quiet time between
// two (KESP_CAMPANA_SEMILLA, KESP_CAMPANA_FALLOS, KESP_CAMPANA_PAUSA_MS; bench/campana.sh sets
// them from its command line) reproduce a run's schedule exactly. Per kind of fault it measures how long the sources take to capture again once
// the fault is undone, and after each fault the recorder's resident memory and the size of its run
// log, which a long run must find flat; at the end nothing may have crashed, the journal must be sealed and every
// part must decode cleanly with as many frames as the journal counts.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "apoyo/grabacion.h"
#include "apoyo/linea.h"
#include "apoyo/omitir.h"
#include "apoyo/sonido.h"

namespace {

using namespace apoyo;
using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

std::uint64_t del_entorno(const char* nombre, std::uint64_t por_omision) {
  const char* v = std::getenv(nombre);
  return v && *v ? std::strtoull(v, nullptr, 10) : por_omision;
}

enum class Tipo {
  MicroFueraYVuelta,     // unplugged and plugged back, same name
  CambioDePerfil,        // a headset's profile switch: another name and 16 kHz, then back
  SalidaFueraYVuelta,
  OtraSalidaPredeterminada,
  FuenteSuspendida,      // PulseAudio: a suspended source delivers nothing
  ServidorParado,        // SIGSTOP 0.2–3 s
  ServidorMuerto,        // killed and started again
  FrecuenciaForzada,     // PipeWire: the graph forced to 44100 Hz
  GrabadorParado,        // the recorder stopped and continued
  CarcasaFuera,          // the shell disconnects and comes back
  PausaYSigue,
  Rotacion,
};

const char* nombre(Tipo t) {
  switch (t) {
    case Tipo::MicroFueraYVuelta: return "microFueraYVuelta";
    case Tipo::CambioDePerfil: return "cambioDePerfil";
    case Tipo::SalidaFueraYVuelta: return "salidaFueraYVuelta";
    case Tipo::OtraSalidaPredeterminada: return "otraSalidaPredeterminada";
    case Tipo::FuenteSuspendida: return "fuenteSuspendida";
    case Tipo::ServidorParado: return "servidorParado";
    case Tipo::ServidorMuerto: return "servidorMuerto";
    case Tipo::FrecuenciaForzada: return "frecuenciaForzada";
    case Tipo::GrabadorParado: return "grabadorParado";
    case Tipo::CarcasaFuera: return "carcasaFuera";
    case Tipo::PausaYSigue: return "pausaYSigue";
    case Tipo::Rotacion: return "rotacion";
  }
  return "?";
}

// The kinds this server can have.
std::vector<Tipo> tabla(TipoDeServidor s) {
  std::vector<Tipo> t{Tipo::MicroFueraYVuelta, Tipo::CambioDePerfil, Tipo::SalidaFueraYVuelta,
                      Tipo::OtraSalidaPredeterminada, Tipo::ServidorParado, Tipo::ServidorMuerto,
                      Tipo::GrabadorParado, Tipo::CarcasaFuera, Tipo::PausaYSigue, Tipo::Rotacion};
  t.push_back(s == TipoDeServidor::PulseAudio ? Tipo::FuenteSuspendida : Tipo::FrecuenciaForzada);
  return t;
}

// One fault of the schedule: drawn before anything runs, so that a seed gives the same schedule
// whatever the run meets.
struct Fallo {
  Tipo tipo;
  Milis antes;     // quiet time before it
  Milis duracion;  // how long it lasts
};

// Quiet times are drawn between a third of `pausa` and `pausa`.
std::vector<Fallo> calendario(TipoDeServidor s, std::uint64_t semilla, std::uint64_t n, Milis pausa) {
  std::mt19937_64 azar(semilla);
  const auto t = tabla(s);
  std::vector<Fallo> r;
  for (std::uint64_t i = 0; i < n; ++i) {
    const Tipo tipo = t[std::uniform_int_distribution<std::size_t>(0, t.size() - 1)(azar)];
    const auto p = static_cast<int>(pausa.count());
    const Milis antes(std::uniform_int_distribution<int>(p / 3, p)(azar));
    const Milis duracion(tipo == Tipo::ServidorParado ? std::uniform_int_distribution<int>(200, 3000)(azar)
                                                      : std::uniform_int_distribution<int>(500, 3000)(azar));
    r.push_back({tipo, antes, duracion});
  }
  return r;
}

// VmRSS of process `pid` in KiB, 0 when it cannot be read.
std::uint64_t residente_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(f, l);)
    if (l.starts_with("VmRSS:")) return std::strtoull(l.c_str() + 6, nullptr, 10);
  return 0;
}

double percentil(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

class Campana : public ::testing::TestWithParam<TipoDeServidor> {
 protected:
  void SetUp() override {
    const std::string programa = GetParam() == TipoDeServidor::PulseAudio ? "pulseaudio" : "pipewire-pulse";
    if (ejecutar({"sh", "-c", "command -v " + programa}).estado != 0) KESP_OMITIR(programa << " no está instalado");
    servidor = std::make_unique<ServidorDeSonido>(GetParam());
    ASSERT_EQ(servidor->fallo(), "");
    servidor->poner_otra_salida("otra", "Otra salida");
  }

  // Both sources capturing, asked every 50 ms; the time it took, or none after `limite`.
  std::optional<Milis> hasta_que_capturen(Cliente& c, Milis limite) {
    const auto desde = Reloj::now();
    while (Reloj::now() - desde < limite) {
      const auto e = c.pedir("estado", comun::Json::object(), 2s);
      if (e && (*e)["datos"]["microfono"]["estado"] == "capturando" &&
          (*e)["datos"]["audioDelEquipo"]["estado"] == "capturando")
        return std::chrono::duration_cast<Milis>(Reloj::now() - desde);
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  void predeterminada(const char* clave, const std::string& id) {
    for (int i = 0; i < 50; ++i) {
      if (i % 10 == 0) servidor->pactl({std::string("set-default-") + clave, id});
      if (servidor->pactl({std::string("get-default-") + clave}).salida == id + "\n") return;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Makes the fault, waits its while, undoes it.
  void provocar(const Fallo& f, Grabacion& g, Cliente& c) {
    const auto esperar = [&] { std::this_thread::sleep_for(f.duracion); };
    switch (f.tipo) {
      case Tipo::MicroFueraYVuelta:
        servidor->quitar_micro();
        esperar();
        servidor->poner_micro();
        break;
      case Tipo::CambioDePerfil:
        servidor->quitar_micro();
        servidor->poner_microfono("cascos", "Cascos manos libres", 16000, 1, servidor->codigo_del_micro());
        predeterminada("source", "cascos");
        esperar();
        servidor->quitar_microfono("cascos");
        servidor->poner_micro();
        break;
      case Tipo::SalidaFueraYVuelta:
        servidor->quitar_altavoz();
        esperar();
        servidor->poner_altavoz();
        break;
      case Tipo::OtraSalidaPredeterminada:
        predeterminada("sink", "otra");
        esperar();
        predeterminada("sink", ServidorDeSonido::kAltavoz);
        break;
      case Tipo::FuenteSuspendida:
        servidor->pactl({"suspend-source", ServidorDeSonido::kMicro, "1"});
        esperar();
        servidor->pactl({"suspend-source", ServidorDeSonido::kMicro, "0"});
        break;
      case Tipo::ServidorParado:
        servidor->detener_servidor(true);
        esperar();
        servidor->detener_servidor(false);
        break;
      case Tipo::ServidorMuerto:
        servidor->matar();
        esperar();
        servidor->arrancar();
        servidor->poner_otra_salida("otra", "Otra salida");
        break;
      case Tipo::FrecuenciaForzada:
        ejecutar({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"}, servidor->entorno());
        esperar();
        ejecutar({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"}, servidor->entorno());
        break;
      case Tipo::GrabadorParado:
        ::kill(g.hijo.pid, SIGSTOP);
        esperar();
        ::kill(g.hijo.pid, SIGCONT);
        break;
      case Tipo::CarcasaFuera:
        c = Cliente{};
        esperar();
        c = g.conectar();
        break;
      case Tipo::PausaYSigue:
        EXPECT_TRUE(c.pedir("pausar"));
        esperar();
        EXPECT_TRUE(c.pedir("reanudar"));
        break;
      case Tipo::Rotacion:
        EXPECT_TRUE(c.pedir("rotar"));
        esperar();
        break;
    }
  }

  std::unique_ptr<ServidorDeSonido> servidor;
};

TEST_P(Campana, CadaFalloSeSuperaYLaGrabacionQuedaEntera) {
  const std::uint64_t semilla = del_entorno("KESP_CAMPANA_SEMILLA", 22);
  const std::uint64_t n = del_entorno("KESP_CAMPANA_FALLOS", 6);
  const Milis pausa(del_entorno("KESP_CAMPANA_PAUSA_MS", 6000));
  const auto plan = calendario(GetParam(), semilla, n, pausa);
  Grabacion g({"--fuente", "sistema", "--audio-del-equipo"}, std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(hasta_que_capturen(c, 10s)) << g.registro();

  std::map<std::string, std::vector<double>> vuelta;  // ms to capture again, per kind
  std::size_t superados = 0;
  std::vector<std::uint64_t> memoria{residente_kib(g.hijo.pid)};  // KiB, at the start and after each fault
  std::vector<std::uintmax_t> registro{std::filesystem::file_size(g.carpeta + "/motor.log")};  // bytes
  for (const Fallo& f : plan) {
    std::this_thread::sleep_for(f.antes);
    SCOPED_TRACE(std::string(nombre(f.tipo)) + " " + std::to_string(f.duracion.count()) + " ms");
    provocar(f, g, c);
    ASSERT_EQ(servidor->fallo(), "");
    const auto t = hasta_que_capturen(c, 10s);
    EXPECT_TRUE(t) << g.registro();
    if (!t) continue;
    ++superados;
    vuelta[nombre(f.tipo)].push_back(static_cast<double>(t->count()));
    memoria.push_back(residente_kib(g.hijo.pid));
    registro.push_back(std::filesystem::file_size(g.carpeta + "/motor.log"));
  }
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(parar(g, c)) << g.registro();

  // Sealed, and every part decodes cleanly with the frames the journal counts.
  const auto diario = g.diario();
  EXPECT_EQ(diario["estado"], "Sealed");
  std::size_t muestras = 0;
  for (int parte = 1; parte <= diario["parte"].get<int>(); ++parte) {
    CarpetaTemporal tmp;
    const auto trozos = g.trozos(parte);
    if (trozos.empty()) continue;
    EXPECT_TRUE(g.trozos(parte, false).empty()) << "an unsealed chunk in part " << parte;
    const auto audio = decodificar_limpio(trozos, tmp.ruta);
    EXPECT_EQ(audio.error, "") << "part " << parte;
    muestras += audio.muestras.size();
  }
  const auto tramas = diario["tramas"].get<std::uint64_t>();
  // The decoder drops each part's pre-skip (a few ms): within one frame per part.
  EXPECT_NEAR(static_cast<double>(muestras) / 960.0, static_cast<double>(tramas),
              static_cast<double>(diario["parte"].get<int>()) + 1.0);

  comun::Json cifras = {{"servidor", nombre_de(GetParam())}, {"semilla", semilla}, {"fallos", plan.size()},
                        {"superados", superados}, {"tramas", tramas},
                        {"residenteKiB", memoria}, {"registroBytes", registro}};
  for (const auto& [tipo, v] : vuelta)
    cifras["vuelta"][tipo] = {{"n", v.size()}, {"medianaMs", percentil(v, 0.5)}, {"p95Ms", percentil(v, 0.95)},
                              {"peorMs", percentil(v, 1.0)}};
  std::printf("campaña: %s\n", comun::compacto(cifras).c_str());
  EXPECT_EQ(superados, plan.size());
}

INSTANTIATE_TEST_SUITE_P(Servidores, Campana,
                         ::testing::Values(TipoDeServidor::PulseAudio, TipoDeServidor::PipeWire),
                         [](const auto& info) { return nombre_de(info.param); });

}  // namespace
