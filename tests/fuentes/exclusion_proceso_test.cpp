// The computer's audio without an excluded process, against a real sound server that the test
// starts itself (PulseAudio, then PipeWire's PulseAudio server): the fixture's player plays the
// computer audio's test code into the default output, and a second player, the process given
// with "--excluir-pid" or a child of it, plays a steady tone into the same output. The tone must
// not reach the recording until the shell excludes another process.
#include <gtest/gtest.h>

#include <unistd.h>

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

constexpr double kTono = 440.0;  // far from the code's 2600 and 3000 Hz
constexpr int kFrecuencia = 48000;

std::size_t veces(const std::string& texto, const std::string& parte) {
  std::size_t n = 0;
  for (auto p = texto.find(parte); p != std::string::npos; p = texto.find(parte, p + 1)) ++n;
  return n;
}

// The amplitude of the `hz` sine in `x` (Goertzel over whole seconds, so the tone sits on a bin).
double amplitud_a(const std::vector<float>& x, std::size_t desde, std::size_t hasta, double hz) {
  hasta = desde + (hasta - desde) / kFrecuencia * kFrecuencia;
  const double w = 2.0 * std::numbers::pi * hz / kFrecuencia, k = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = desde; i < hasta; ++i) {
    const double s0 = x[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double re = s1 - s2 * std::cos(w), im = s2 * std::sin(w);
  return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(hasta - desde);
}

// The code's amplitude: its bursts are sines, so the loudest 20 ms window's RMS × √2.
double amplitud_del_codigo(const std::vector<float>& x, std::size_t desde, std::size_t hasta) {
  constexpr std::size_t kVentana = kFrecuencia / 50;
  double mayor = 0;
  for (std::size_t i = desde; i + kVentana <= hasta; i += kVentana) {
    double e = 0;
    for (std::size_t j = i; j < i + kVentana; ++j) e += static_cast<double>(x[j]) * x[j];
    mayor = std::max(mayor, std::sqrt(e / kVentana) * std::numbers::sqrt2);
  }
  return mayor;
}

double db(double a, double b) { return 20.0 * std::log10(std::max(a, 1e-12) / std::max(b, 1e-12)); }

// Streams playing into the server's outputs.
std::size_t flujos(const ServidorDeSonido& s) {
  const auto r = s.pactl({"list", "short", "sink-inputs"});
  return static_cast<std::size_t>(std::count(r.salida.begin(), r.salida.end(), '\n'));
}

bool esperar_estado(Cliente& c, const std::string& fuente, const std::string& estado, Milis limite) {
  return c
      .leer_hasta(
          [&](const comun::Json& v) {
            return v.value("evento", "") == "estado" && v["datos"][fuente]["estado"] == estado;
          },
          limite)
      .has_value();
}

enum class Quien { ElProceso, SuHijo };

class Exclusion : public ::testing::TestWithParam<std::tuple<TipoDeServidor, Quien>> {
 protected:
  void SetUp() override {
    const auto tipo = std::get<0>(GetParam());
    const std::string programa = tipo == TipoDeServidor::PulseAudio ? "pulseaudio" : "pipewire-pulse";
    if (ejecutar({"sh", "-c", "command -v " + programa}).estado != 0) KESP_OMITIR(programa << " no está instalado");
    servidor = std::make_unique<ServidorDeSonido>(tipo);
    ASSERT_EQ(servidor->fallo(), "");
    // A minute of a steady tone as loud as the code.
    std::vector<float> m(static_cast<std::size_t>(kFrecuencia) * 60);
    for (std::size_t i = 0; i < m.size(); ++i)
      m[i] = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * kTono * static_cast<double>(i) / kFrecuencia));
    std::ofstream(carpeta.ruta + "/tono.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size() * 4));
  }

  std::unique_ptr<ServidorDeSonido> servidor;
  CarpetaTemporal carpeta;
};

TEST_P(Exclusion, ElTonoDelProcesoExcluidoNoSeGrabaHastaQueSeExcluyeOtro) {
  const std::size_t antes = flujos(*servidor);
  const std::vector<std::string> pacat{"pacat", "--playback", "-d", ServidorDeSonido::kAltavoz,
                                       "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=50",
                                       carpeta.ruta + "/tono.f32"};
  Hijo tono;
  if (std::get<1>(GetParam()) == Quien::ElProceso) {
    tono = lanzar(pacat, servidor->entorno(), carpeta.ruta + "/tono.log");
  } else {
    // A shell that plays the tone through a child it waits for.
    std::string orden;
    for (const auto& a : pacat) orden += "'" + a + "' ";
    tono = lanzar({"sh", "-c", orden + "& wait"}, servidor->entorno(), carpeta.ruta + "/tono.log");
  }
  const auto hasta = std::chrono::steady_clock::now() + 5s;
  while (flujos(*servidor) <= antes && std::chrono::steady_clock::now() < hasta) std::this_thread::sleep_for(50ms);
  ASSERT_GT(flujos(*servidor), antes) << leer_archivo(carpeta.ruta + "/tono.log");

  Grabacion g({"--fuente", "sistema", "--audio-del-equipo", "--micro-silenciado", "--excluir-pid",
               std::to_string(tono.pid)},
              std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(esperar_estado(c, "audioDelEquipo", "capturando", 5s)) << g.registro();
  std::this_thread::sleep_for(1s);
  // Every record stream the recorder opens from here on.
  Hijo sucesos = lanzar({"pactl", "subscribe"}, servidor->entorno(), carpeta.ruta + "/sucesos.log");
  std::this_thread::sleep_for(8s);
  const std::uint64_t cambio = comun::ahora_ms();
  // Another process that plays nothing: not this test, whose children the players are.
  ASSERT_TRUE(c.pedir("excluir", {{"pid", static_cast<std::int64_t>(sucesos.pid)}}));
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(parar(g, c));
  sucesos = Hijo();

  const std::string registro = g.registro();
  SCOPED_TRACE(registro);
  CarpetaTemporal tmp;
  std::vector<std::string> trozos;
  for (int parte = 1; parte <= g.diario()["parte"].get<int>(); ++parte)
    for (auto& t : g.trozos(parte)) trozos.push_back(t);
  ASSERT_FALSE(trozos.empty());
  const auto audio = decodificar_limpio(trozos, tmp.ruta);
  ASSERT_EQ(audio.error, "");
  const auto& x = audio.muestras;

  // The decoded audio starts at the first chunk's capture instant.
  const std::uint64_t inicio = capturado_en(trozos.front());
  ASSERT_GT(cambio, inicio + 6000);
  const auto muestra = [&](std::uint64_t ms) { return std::min<std::size_t>(ms * kFrecuencia / 1000, x.size()); };
  const std::size_t a0 = muestra(1000), a1 = muestra(cambio - inicio - 1000);
  const std::size_t b0 = muestra(cambio - inicio + 2000), b1 = x.size() - kFrecuencia / 2;
  ASSERT_GT(b1, b0 + kFrecuencia * 3);
  // Every second of the code, before and after the change. The rebuild itself leaves a moment
  // of silence (the input starts afresh), which may cost the word of that one second.
  const auto lecturas = lecturas_de(leer_codigo(x, tmp.ruta)["sistema"]);
  std::string vistos;
  for (const auto& l : lecturas) vistos += std::to_string(l.segundo) + "@" + std::to_string(static_cast<long>(l.ms)) + " ";
  SCOPED_TRACE(vistos);
  const double cambio_ms = static_cast<double>(cambio - inicio);
  std::vector<Lectura> antes_del_cambio, despues;
  for (const auto& l : lecturas) {
    if (l.ms < cambio_ms - 1000) antes_del_cambio.push_back(l);
    if (l.ms > cambio_ms + 1500) despues.push_back(l);
  }
  EXPECT_TRUE(continuidad(antes_del_cambio).consecutivos);
  EXPECT_TRUE(continuidad(despues).consecutivos);
  EXPECT_GE(antes_del_cambio.size(), 5u);
  EXPECT_GE(despues.size(), 5u);
  ASSERT_FALSE(lecturas.empty());
  EXPECT_LE(lecturas.back().segundo + 1 - lecturas.front().segundo - lecturas.size(), 1u);

  const double codigo = amplitud_del_codigo(x, a0, a1);
  const double excluido = amplitud_a(x, a0, a1, kTono), de_vuelta = amplitud_a(x, b0, b1, kTono);
  std::printf("código %.4f, tono excluido %.1f dB, tono de vuelta %.1f dB\n", codigo, db(excluido, codigo),
              db(de_vuelta, codigo));
  EXPECT_GT(codigo, 0.05);
  EXPECT_LE(db(excluido, codigo), -40.0);
  EXPECT_GE(db(de_vuelta, codigo), -10.0);

  // The new exclusion rebuilt the capture once: one record stream, the whole output's monitor.
  EXPECT_EQ(veces(leer_archivo(carpeta.ruta + "/sucesos.log"), "'new' on source-output"), 1u)
      << leer_archivo(carpeta.ruta + "/sucesos.log");
  EXPECT_EQ(veces(registro, "audio del equipo: todo, con el reloj de Altavoz de prueba, "), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servidores, Exclusion,
                         ::testing::Combine(::testing::Values(TipoDeServidor::PulseAudio, TipoDeServidor::PipeWire),
                                            ::testing::Values(Quien::ElProceso, Quien::SuHijo)),
                         [](const auto& info) {
                           return nombre_de(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == Quien::ElProceso ? "ElProceso" : "SuHijo");
                         });

}  // namespace
