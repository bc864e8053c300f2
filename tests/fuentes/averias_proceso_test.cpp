// Live capture on a real sound server driven the way real desktops behave: a headset that
// switches profile (its device goes, another with another name and rate comes), a microphone
// that is open but delivers nothing, one that stalls and then delivers everything at once,
// microphones with many channels, and a rate the server changes under the capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

#include "apoyo/grabacion.h"
#include "apoyo/linea.h"
#include "apoyo/omitir.h"
#include "apoyo/sonido.h"
#include "comun/reloj.h"

namespace {

using namespace apoyo;
using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

std::size_t veces(const std::string& texto, const std::string& parte) {
  std::size_t n = 0;
  for (auto p = texto.find(parte); p != std::string::npos; p = texto.find(parte, p + 1)) ++n;
  return n;
}

// The numbers that follow `parte` in each line of `texto` that holds it.
std::vector<std::uint64_t> numeros_tras(const std::string& texto, const std::string& parte) {
  std::vector<std::uint64_t> r;
  for (auto p = texto.find(parte); p != std::string::npos; p = texto.find(parte, p + 1))
    r.push_back(std::stoull(texto.substr(p + parte.size())));
  return r;
}

// Reads events until one says that both sources capture.
bool ambas_capturando(Cliente& c, Milis limite = 5s) {
  return c
      .leer_hasta(
          [](const comun::Json& v) {
            return v.value("evento", "") == "estado" && v["datos"]["microfono"]["estado"] == "capturando" &&
                   v["datos"]["audioDelEquipo"]["estado"] == "capturando";
          },
          limite)
      .has_value();
}

void arrancar_servidor(TipoDeServidor tipo, std::unique_ptr<ServidorDeSonido>& servidor) {
  const std::string programa = tipo == TipoDeServidor::PulseAudio ? "pulseaudio" : "pipewire-pulse";
  if (ejecutar({"sh", "-c", "command -v " + programa}).estado != 0) KESP_OMITIR(programa << " no está instalado");
  servidor = std::make_unique<ServidorDeSonido>(tipo);
  ASSERT_EQ(servidor->fallo(), "");
}

class Averias : public ::testing::TestWithParam<TipoDeServidor> {
 protected:
  void SetUp() override { arrancar_servidor(GetParam(), servidor); }

  // Waits until the server itself names `id` as the default input: PipeWire's session manager
  // may take a while to apply a request, or need it again. The moment it does, or none.
  std::optional<Reloj::time_point> hacer_predeterminado(const std::string& id) {
    for (int i = 0; i < 50; ++i) {
      if (i % 10 == 0) servidor->pactl({"set-default-source", id});
      if (servidor->pactl({"get-default-source"}).salida == id + "\n") return Reloj::now();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::unique_ptr<ServidorDeSonido> servidor;
};

// A headset switching to its hands-free profile, three times: the microphone goes, and 1.5 s
// later another, with another name and 16 kHz, appears and becomes the default. Meanwhile the
// source is "reconectando" (a moment between two devices), and the new device records within
// 300 ms of the server announcing it.
TEST_P(Averias, UnMicrofonoQueApareceGrabaEnMenosDe300ms) {
  Grabacion g({"--fuente", "sistema"}, std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("microfono", "capturando", 5s)) << g.registro();
  std::this_thread::sleep_for(1s);
  std::string anterior;
  std::vector<std::uint64_t> anunciados;  // wall-clock ms
  for (int i = 0; i < 3; ++i) {
    if (anterior.empty()) servidor->quitar_micro();
    else servidor->quitar_microfono(anterior);
    ASSERT_TRUE(c.esperar_estado("microfono", "reconectando", 3s)) << g.registro();
    std::this_thread::sleep_for(1500ms);
    const std::string id = "cascos-" + std::to_string(i);
    servidor->poner_microfono(id, "Cascos manos libres", 16000, 1, servidor->codigo_del_micro());
    ASSERT_EQ(servidor->fallo(), "");
    ASSERT_TRUE(hacer_predeterminado(id)) << "the server never made " << id << " its default input";
    anunciados.push_back(comun::ahora_ms());
    ASSERT_TRUE(c.esperar_estado("microfono", "capturando", 5s)) << g.registro();
    std::this_thread::sleep_for(1s);
    anterior = id;
  }
  ASSERT_TRUE(parar(g, c));
  for (const auto& e : c.vistos("estado")) EXPECT_NE(e["microfono"]["estado"], "noDisponible") << e.dump();
  // Opened within 300 ms of the moment the server was seen naming it the default (the log's
  // lines start with their wall-clock ms); the device's own start is the device's.
  const std::string registro = g.registro();
  const std::string abre = "micrófono: Cascos manos libres, ";  // PipeWire runs a remap at the graph rate
  std::vector<std::uint64_t> abiertos;
  for (auto p = registro.find(abre); p != std::string::npos; p = registro.find(abre, p + 1)) {
    const auto inicio = registro.rfind('\n', p) + 1;
    abiertos.push_back(std::stoull(registro.substr(inicio, registro.find(' ', inicio) - inicio)));
  }
  ASSERT_EQ(abiertos.size(), anunciados.size()) << registro;
  for (std::size_t i = 0; i < abiertos.size(); ++i)
    EXPECT_LE(static_cast<std::int64_t>(abiertos[i]) - static_cast<std::int64_t>(anunciados[i]), 300)
        << "vuelta " << i << "\n" << registro;
}

// A microphone whose channels carry one voice on one input (an interface's input 1 of 2 or of
// 8), or the same on both (a stereo microphone): recorded at the voice's own level.
TEST_P(Averias, UnMicrofonoDeVariosCanalesSeGrabaASuNivel) {
  struct Caso {
    const char* nombre;
    int canales;
    bool en_todos;
  };
  const Caso casos[] = {{"mono", 1, true}, {"entrada 1 de 2", 2, false}, {"estéreo", 2, true}, {"entrada 1 de 8", 8, false}};
  constexpr double kAmplitud = 0.25;
  // A sine's mean square is half its amplitude squared.
  const double esperado = 10 * std::log10(kAmplitud * kAmplitud / 2);
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.nombre);
    const std::string crudo = servidor->carpeta() + "/tono" + std::to_string(k.canales) + k.nombre[0] + ".f32";
    {
      std::vector<float> m(static_cast<std::size_t>(48000) * 30 * static_cast<std::size_t>(k.canales), 0.0f);
      for (std::size_t i = 0; i < m.size() / static_cast<std::size_t>(k.canales); ++i)
        for (int ch = 0; ch < k.canales; ++ch)
          if (ch == 0 || k.en_todos)
            m[i * static_cast<std::size_t>(k.canales) + static_cast<std::size_t>(ch)] =
                static_cast<float>(kAmplitud * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000));
      std::ofstream(crudo, std::ios::binary)
          .write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size() * 4));
    }
    const std::string id = "varios-" + std::to_string(k.canales) + (k.en_todos ? "t" : "u");
    servidor->poner_microfono(id, "Interfaz", 48000, k.canales, crudo);
    ASSERT_EQ(servidor->fallo(), "");
    Grabacion g({"--fuente", "sistema", "--entrada", id}, std::nullopt, servidor->entorno());
    auto c = g.conectar();
    ASSERT_TRUE(c.esperar_estado("microfono", "capturando", 5s)) << g.registro();
    std::this_thread::sleep_for(2s);  // the weights settle
    c.eventos.clear();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(parar(g, c));
    std::vector<double> niveles;
    for (const auto& e : c.vistos("medida"))
      if (e["microDbfs"].is_number()) niveles.push_back(e["microDbfs"].get<double>());
    ASSERT_GE(niveles.size(), 10u);
    std::ranges::sort(niveles);
    EXPECT_NEAR(niveles[niveles.size() / 2], esperado, 1.0) << g.registro();
    servidor->quitar_microfono(id);
  }
}

INSTANTIATE_TEST_SUITE_P(Servidores, Averias,
                         ::testing::Values(TipoDeServidor::PulseAudio, TipoDeServidor::PipeWire),
                         [](const auto& info) { return nombre_de(info.param); });

// PulseAudio's pipe source delivers what its writer gives, when it gives it, and honours a
// suspension while streams record from it, as a real device does; PipeWire's virtual source is
// paced by the graph and keeps a source that is recorded from running.
class AveriasPulseAudio : public ::testing::Test {
 protected:
  void SetUp() override { arrancar_servidor(TipoDeServidor::PulseAudio, servidor); }
  std::unique_ptr<ServidorDeSonido> servidor;
};

// Suspended (as another login or a pro-audio program leaves a device): open, nothing arrives.
// "reconectando" the whole time, one line for the outage, reopened less and less often, and
// "capturando" again as soon as it delivers.
TEST_F(AveriasPulseAudio, UnMicrofonoQueNoEntregaNadaEstaReconectandoYSeAnotaUnaVez) {
  Grabacion g({"--fuente", "sistema"}, std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("microfono", "capturando", 5s)) << g.registro();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(servidor->pactl({"suspend-source", ServidorDeSonido::kMicro, "1"}).estado, 0);
  ASSERT_TRUE(c.esperar_estado("microfono", "reconectando", 4s)) << g.registro();
  c.eventos.clear();
  std::this_thread::sleep_for(12s);  // reopened after 2 s, then 5 s later: 2 reopenings, not 6
  for (const auto& e : c.vistos("estado"))
    EXPECT_EQ(e["microfono"]["estado"], "reconectando") << "while it delivers nothing";
  const std::string durante = g.registro();
  EXPECT_EQ(veces(durante, "micrófono: Micro de prueba no entrega nada"), 1u) << durante;
  EXPECT_EQ(veces(durante, "micrófono: Micro de prueba, 48000 Hz"), 1u) << durante;

  ASSERT_EQ(servidor->pactl({"suspend-source", ServidorDeSonido::kMicro, "0"}).estado, 0);
  EXPECT_TRUE(c.esperar_estado("microfono", "capturando", 3s)) << g.registro();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(parar(g, c));
  EXPECT_EQ(veces(g.registro(), "micrófono: Micro de prueba, 48000 Hz"), 2u) << g.registro();
}

// The microphone stalls for 1.5 s and then delivers everything at once, while the computer's
// audio goes on: the backlog is cut back at once, in one line, and the two stay aligned.
TEST_F(AveriasPulseAudio, UnaRafagaTrasUnParonSeRecortaYNoDesalinea) {
  Grabacion g({"--fuente", "sistema", "--audio-del-equipo"}, std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(ambas_capturando(c)) << g.registro();
  std::this_thread::sleep_for(4s);
  servidor->detener_micro(true);
  std::this_thread::sleep_for(1500ms);
  servidor->detener_micro(false);
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(parar(g, c));

  const std::string registro = g.registro();
  const auto recortes = numeros_tras(registro, "recorte: micro descarta ");
  ASSERT_EQ(recortes.size(), 1u) << registro;
  EXPECT_GE(recortes[0], 900u) << registro;
  EXPECT_EQ(veces(registro, "recorte: sistema"), 0u) << registro;
  const auto k = codigos(g);
  const auto d = desfase_entre(k.micro, k.sistema);
  ASSERT_GE(d.parejas, 8u) << k.micro.size() << " and " << k.sistema.size() << " seconds";
  // Without the cut the microphone stays 1.4 s behind. What is left: the reader's few ms, the
  // players' jitter, and how exactly the stopped player catches up (measured: about 115 ms).
  EXPECT_LE(d.maximo_ms - d.minimo_ms, 150.0) << registro;
}

// PipeWire's graph forced to another rate, as some players and pro-audio settings do: the server
// goes on delivering our streams at the rate they asked for, so nothing is reopened.
TEST(AveriasPipeWire, UnaFrecuenciaQueElServidorAbsorbeNoReabreNada) {
  std::unique_ptr<ServidorDeSonido> servidor;
  arrancar_servidor(TipoDeServidor::PipeWire, servidor);
  if (!servidor) return;
  Grabacion g({"--fuente", "sistema", "--audio-del-equipo"}, std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(ambas_capturando(c)) << g.registro();
  std::this_thread::sleep_for(2s);
  const auto forzar = [&](const char* f) {
    return ejecutar({"pw-metadata", "-n", "settings", "0", "clock.force-rate", f}, servidor->entorno()).estado;
  };
  ASSERT_EQ(forzar("44100"), 0);
  std::this_thread::sleep_for(3s);
  // The server does report the new rate of its devices.
  const std::string salidas = servidor->pactl({"list", "short", "sinks"}).salida;
  EXPECT_TRUE(contiene(salidas, "44100Hz")) << salidas;
  ASSERT_EQ(forzar("0"), 0);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(parar(g, c));
  const std::string registro = g.registro();
  EXPECT_EQ(veces(registro, "cambió la frecuencia"), 0u) << registro;
  EXPECT_EQ(veces(registro, "micrófono: Micro de prueba, "), 1u) << registro;
  EXPECT_EQ(veces(registro, "audio del equipo: todo, con el reloj de Altavoz de prueba, "), 1u) << registro;
}

}  // namespace
