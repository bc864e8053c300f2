// Real capture against a real sound server that the test starts itself, PulseAudio and then
// PipeWire's PulseAudio server: device lists, a whole recording read back through ffmpeg and
// "codigo", devices that go and come back, a new default output, and a server that dies.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apoyo/grabacion.h"
#include "apoyo/linea.h"
#include "apoyo/omitir.h"
#include "apoyo/sonido.h"
#include "comun/reloj.h"

namespace {

using namespace apoyo;
using namespace std::chrono_literals;

bool instalado(const std::string& programa) {
  return ejecutar({"sh", "-c", "command -v " + programa}).estado == 0;
}

std::size_t veces(const std::string& texto, const std::string& parte) {
  std::size_t n = 0;
  for (auto p = texto.find(parte); p != std::string::npos; p = texto.find(parte, p + 1)) ++n;
  return n;
}

// Waits up to `limite` for the run log to hold `parte`.
bool en_el_registro(const Grabacion& g, const std::string& parte, Milis limite = 3s) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (!contiene(g.registro(), parte)) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A player that started again plays its code from the first second again: its readings go
// back, and go on from there.
bool volvio_a_empezar(const std::vector<Lectura>& l) {
  for (std::size_t i = 1; i < l.size(); ++i)
    if (l[i].segundo <= l[i - 1].segundo) return l.size() - i >= 2;
  return false;
}

std::string segundos(const std::vector<Lectura>& l) {
  std::string r;
  for (const auto& x : l) r += std::to_string(x.segundo) + "@" + std::to_string(static_cast<long>(x.ms)) + " ";
  return r;
}

class Captura : public ::testing::TestWithParam<TipoDeServidor> {
 protected:
  void SetUp() override {
    const std::string programa = GetParam() == TipoDeServidor::PulseAudio ? "pulseaudio" : "pipewire-pulse";
    if (!instalado(programa)) KESP_OMITIR(programa << " no está instalado");
    servidor = std::make_unique<ServidorDeSonido>(GetParam());
    ASSERT_EQ(servidor->fallo(), "");
  }

  std::vector<std::string> con_sistema(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--fuente", "sistema"});
    return extra;
  }

  std::unique_ptr<ServidorDeSonido> servidor;
};

TEST_P(Captura, DispositivosYCapacidadesSonLosDelServidor) {
  servidor->poner_otra_salida("otra", "Otra salida");
  auto s = kesp({"dispositivos"}, servidor->entorno());
  ASSERT_EQ(s.estado, 0) << s.error;
  auto j = comun::Json::parse(s.salida);
  // Monitors of outputs are not inputs.
  EXPECT_EQ(j["entradas"], comun::Json::parse(R"([{"id":"micro","nombre":"Micro de prueba","predeterminado":true}])"));
  ASSERT_GE(j["salidas"].size(), 2u);
  EXPECT_EQ(j["salidas"][0], comun::Json::parse(R"({"id":"altavoz","nombre":"Altavoz de prueba","predeterminado":true})"));

  // The default comes first, wherever the server lists it.
  ASSERT_EQ(servidor->pactl({"set-default-sink", "otra"}).estado, 0);
  j = comun::Json::parse(kesp({"dispositivos"}, servidor->entorno()).salida);
  EXPECT_EQ(j["salidas"][0], comun::Json::parse(R"({"id":"otra","nombre":"Otra salida","predeterminado":true})"));
  for (std::size_t i = 1; i < j["salidas"].size(); ++i) EXPECT_EQ(j["salidas"][i]["predeterminado"], false);

  s = kesp({"capacidades"}, servidor->entorno());
  EXPECT_EQ(comun::Json::parse(s.salida)["audioDelEquipo"], "disponible");
}

TEST_P(Captura, GrabaElMicrofonoYLoQueSuenaCadaSegundoEnSuSitio) {
  Grabacion g(con_sistema({"--audio-del-equipo"}), std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("audioDelEquipo", "capturando", 5s));
  std::this_thread::sleep_for(20s);
  // Both sources share one connection to the server.
  const std::string clientes = servidor->pactl({"list", "clients"}).salida;
  std::size_t conexiones = 0;
  for (auto i = clientes.find("application.name = \"kesp-captura\""); i != std::string::npos;
       i = clientes.find("application.name = \"kesp-captura\"", i + 1))
    ++conexiones;
  EXPECT_EQ(conexiones, 1u) << clientes;
  ASSERT_TRUE(parar(g, c));

  const std::string registro = g.registro();
  EXPECT_TRUE(contiene(registro, "micrófono: Micro de prueba, 48000 Hz")) << registro;
  EXPECT_TRUE(contiene(registro, "audio del equipo: todo, con el reloj de Altavoz de prueba, ")) << registro;
  const auto k = codigos(g);
  SCOPED_TRACE(registro + g.diario().dump());
  for (const auto* canal : {&k.micro, &k.sistema}) {
    const auto cont = continuidad(*canal);
    SCOPED_TRACE(canal == &k.micro ? "micro" : "sistema");
    std::printf("%zu segundos, separación %.0f..%.0f ms\n", canal->size(), cont.minimo_ms, cont.maximo_ms);
    EXPECT_GE(canal->size(), 17u);
    EXPECT_TRUE(cont.consecutivos);
    // The players are paced by other clocks than the recording's; the reader's own tolerance
    // plus their jitter.
    EXPECT_GE(cont.minimo_ms, 1000.0 - 2 * kSeparacionToleranciaMs);
    EXPECT_LE(cont.maximo_ms, 1000.0 + 2 * kSeparacionToleranciaMs);
  }
}

TEST_P(Captura, UnMicrofonoQueSeVaYVuelveNoParaLaGrabacion) {
  Grabacion g(con_sistema({}), std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("microfono", "capturando", 5s));
  std::this_thread::sleep_for(3s);
  servidor->quitar_micro();
  EXPECT_TRUE(en_el_registro(g, "micrófono: Micro de prueba se fue", 1500ms)) << g.registro();
  EXPECT_TRUE(c.esperar_estado("microfono", "reconectando", 2s));
  std::this_thread::sleep_for(2s);
  auto e = c.pedir("estado");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["datos"]["estado"], "Recording");

  servidor->poner_micro();
  ASSERT_EQ(servidor->fallo(), "");
  EXPECT_TRUE(c.esperar_estado("microfono", "capturando", 5s));
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(parar(g, c));
  const auto k = codigos(g);
  EXPECT_TRUE(volvio_a_empezar(k.micro)) << "no microphone code after it came back";
}

TEST_P(Captura, SinSuSalidaElAudioDelEquipoNuncaGrabaElMicrofono) {
  // The microphone muted: any microphone code in the recording would have come in as the
  // computer's audio.
  Grabacion g(con_sistema({"--audio-del-equipo", "--micro-silenciado"}), std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("audioDelEquipo", "capturando", 5s));
  std::this_thread::sleep_for(4s);
  servidor->quitar_altavoz();
  EXPECT_TRUE(en_el_registro(g, "audio del equipo: todo, con el reloj de Altavoz de prueba se fue", 1500ms))
      << g.registro();
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(parar(g, c));
  const auto k = codigos(g);
  EXPECT_GE(k.sistema.size(), 2u);
  EXPECT_TRUE(k.micro.empty()) << k.micro.size() << " seconds of microphone code";
}

TEST_P(Captura, ElAudioDelEquipoSigueAlNuevoPredeterminado) {
  servidor->poner_otra_salida("otra", "Otra salida");
  Grabacion g(con_sistema({"--audio-del-equipo"}), std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("audioDelEquipo", "capturando", 5s));
  std::this_thread::sleep_for(2s);
  // The moment the server itself reports the new default: PipeWire's session manager may take
  // a while to apply a request, or need it again.
  std::uint64_t antes = 0;
  for (int i = 0; i < 30 && !antes; ++i) {
    if (i % 5 == 0) {
      ASSERT_EQ(servidor->pactl({"set-default-sink", "otra"}).estado, 0);
    }
    if (servidor->pactl({"get-default-sink"}).salida == "otra\n") {
      antes = comun::ahora_ms();
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_NE(antes, 0u) << "the server never made the new output its default";
  ASSERT_TRUE(en_el_registro(g, "audio del equipo: todo, con el reloj de Otra salida, ", 3s)) << g.registro();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(parar(g, c));

  // The log's lines start with their wall-clock ms.
  const std::string registro = g.registro();
  EXPECT_TRUE(contiene(registro, "audio del equipo: cambió el predeterminado")) << registro;
  const auto p = registro.find("audio del equipo: todo, con el reloj de Otra salida");
  const auto inicio = registro.rfind('\n', p) + 1;
  const std::uint64_t en = std::stoull(registro.substr(inicio, registro.find(' ', inicio) - inicio));
  EXPECT_LE(en - antes, 1000u) << registro;
}

TEST_P(Captura, UnServidorQueMuereYVuelveNoParaLaGrabacion) {
  Grabacion g(con_sistema({"--audio-del-equipo"}), std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("audioDelEquipo", "capturando", 5s));
  std::this_thread::sleep_for(3s);
  servidor->matar();
  EXPECT_TRUE(c.esperar_estado("microfono", "reconectando", 3s));
  std::this_thread::sleep_for(3s);
  servidor->arrancar();
  ASSERT_EQ(servidor->fallo(), "");
  EXPECT_TRUE(c.leer_hasta(
                   [](const comun::Json& v) {
                     return v.value("evento", "") == "estado" && v["datos"]["microfono"]["estado"] == "capturando" &&
                            v["datos"]["audioDelEquipo"]["estado"] == "capturando";
                   },
                   6s))
      << g.registro();
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(parar(g, c));

  const std::string registro = g.registro();
  for (const char* papel : {"micrófono: ", "audio del equipo: "}) {
    // One line for the outage, whatever the attempts while it lasted.
    const auto perdido = veces(registro, std::string(papel) + "se perdió el servidor de sonido");
    const auto ido = veces(registro, std::string(papel) + "se fue");
    EXPECT_EQ(perdido + ido, 1u) << registro;
  }
  EXPECT_FALSE(contiene(registro, "no hay servidor")) << registro;
  const auto k = codigos(g);
  EXPECT_TRUE(volvio_a_empezar(k.micro)) << segundos(k.micro);
  EXPECT_TRUE(volvio_a_empezar(k.sistema)) << segundos(k.sistema);
}

TEST_P(Captura, UnaSalidaSustituidaConElMismoNombreSeSigueConUnaReapertura) {
  Grabacion g(con_sistema({"--audio-del-equipo"}), std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("audioDelEquipo", "capturando", 5s));
  std::this_thread::sleep_for(2s);
  // As a card's profile change or a headset's switch does: the device goes and another takes its
  // name at once.
  servidor->quitar_altavoz();
  servidor->poner_otra_salida(ServidorDeSonido::kAltavoz, ServidorDeSonido::kNombreAltavoz);
  EXPECT_TRUE(en_el_registro(g, "audio del equipo: todo, con el reloj de Altavoz de prueba se fue", 1500ms))
      << g.registro();
  EXPECT_TRUE(c.esperar_estado("audioDelEquipo", "capturando", 5s)) << g.registro();
  std::this_thread::sleep_for(3s);
  auto e = c.pedir("estado");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["datos"]["audioDelEquipo"]["estado"], "capturando");
  ASSERT_TRUE(parar(g, c));
  const std::string registro = g.registro();
  EXPECT_EQ(veces(registro, "audio del equipo: todo, con el reloj de Altavoz de prueba se fue"), 1u) << registro;
  // The new device may run at another rate.
  EXPECT_EQ(veces(registro, "audio del equipo: todo, con el reloj de Altavoz de prueba, "), 2u) << registro;
  // Meanwhile PipeWire may offer its stand-in output for a moment: followed like any other.
}

INSTANTIATE_TEST_SUITE_P(Servidores, Captura,
                         ::testing::Values(TipoDeServidor::PulseAudio, TipoDeServidor::PipeWire),
                         [](const auto& info) { return nombre_de(info.param); });

TEST(CapturaSinServidor, NadaDisponibleYLaGrabacionSigueYTerminaBien) {
  CarpetaTemporal vacia;
  const Entorno sin{{{"PULSE_SERVER", "unix:" + vacia.ruta + "/no-hay"}, {"XDG_RUNTIME_DIR", vacia.ruta}}};
  auto s = kesp({"dispositivos"}, sin);
  EXPECT_EQ(s.estado, 0);
  EXPECT_EQ(s.salida, "{\"audioDelEquipoPorOmision\":\"todo\",\"entradas\":[],\"salidas\":[]}\n");
  EXPECT_EQ(comun::Json::parse(kesp({"capacidades"}, sin).salida)["audioDelEquipo"], "noDisponible");

  Grabacion g({"--fuente", "sistema", "--audio-del-equipo"}, std::nullopt, sin);
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("microfono", "noDisponible", 5s));
  std::this_thread::sleep_for(5s);  // two retries of the microphone
  auto e = c.pedir("estado");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["datos"]["audioDelEquipo"]["estado"], "noDisponible");
  EXPECT_EQ((*e)["datos"]["audioDelEquipo"]["disponibilidad"], "noDisponible");
  ASSERT_TRUE(parar(g, c));
  EXPECT_EQ(veces(g.registro(), "micrófono: no hay servidor de sonido"), 1u) << g.registro();
}

}  // namespace
