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

// More than `antes` streams playing, within `plazo`: a player launched is heard.
bool suenan_mas_de(const ServidorDeSonido& s, std::size_t antes, std::chrono::milliseconds plazo) {
  const auto hasta = std::chrono::steady_clock::now() + plazo;
  while (flujos(s) <= antes && std::chrono::steady_clock::now() < hasta) std::this_thread::sleep_for(20ms);
  return flujos(s) > antes;
}

enum class Quien { ElProceso, SuHijo };

// A private server playing the code, and the tone players' files.
class ConServidor : public ::testing::Test {
 protected:
  void arrancar(TipoDeServidor tipo) {
    const std::string programa = tipo == TipoDeServidor::PulseAudio ? "pulseaudio" : "pipewire-pulse";
    if (ejecutar({"sh", "-c", "command -v " + programa}).estado != 0) KESP_OMITIR(programa << " no está instalado");
    servidor = std::make_unique<ServidorDeSonido>(tipo);
    ASSERT_EQ(servidor->fallo(), "");
    escribir_tono("tono.f32", 60);
  }

  // A steady tone as loud as the code, `segundos` long.
  static std::vector<float> tono(int segundos) {
    std::vector<float> m(static_cast<std::size_t>(kFrecuencia) * static_cast<std::size_t>(segundos));
    for (std::size_t i = 0; i < m.size(); ++i)
      m[i] = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * kTono * static_cast<double>(i) / kFrecuencia));
    return m;
  }

  void escribir_tono(const std::string& nombre, int segundos) {
    const auto m = tono(segundos);
    std::ofstream(carpeta.ruta + "/" + nombre, std::ios::binary)
        .write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size() * 4));
  }

  // The same tone as a WAV file, for players that read only files with a header.
  void escribir_wav_del_tono(const std::string& nombre, int segundos) {
    escribir_wav(carpeta.ruta + "/" + nombre, tono(segundos), kFrecuencia);
  }

  // A file of `segundos` of digital silence.
  void escribir_silencio(const std::string& nombre, int segundos) {
    const std::vector<float> m(static_cast<std::size_t>(kFrecuencia) * static_cast<std::size_t>(segundos), 0.0f);
    std::ofstream(carpeta.ruta + "/" + nombre, std::ios::binary)
        .write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size() * 4));
  }

  std::vector<std::string> pacat(const std::string& archivo,
                                 const std::string& salida = ServidorDeSonido::kAltavoz) const {
    return {"pacat", "--playback", "-d", salida, "--format=float32le", "--rate=48000",
            "--channels=1", "--latency-msec=50", carpeta.ruta + "/" + archivo};
  }

  // The decoded recording.
  static std::vector<float> audio_de(const Grabacion& g, std::uint64_t& inicio) {
    CarpetaTemporal tmp;
    std::vector<std::string> trozos;
    for (int parte = 1; parte <= g.diario()["parte"].get<int>(); ++parte)
      for (auto& t : g.trozos(parte)) trozos.push_back(t);
    if (trozos.empty()) return {};
    inicio = capturado_en(trozos.front());
    auto a = decodificar_limpio(trozos, tmp.ruta);
    EXPECT_EQ(a.error, "");
    return std::move(a.muestras);
  }

  std::unique_ptr<ServidorDeSonido> servidor;
  CarpetaTemporal carpeta;
};

class Exclusion : public ConServidor, public ::testing::WithParamInterface<std::tuple<TipoDeServidor, Quien>> {
 protected:
  void SetUp() override { arrancar(std::get<0>(GetParam())); }
};

class PorServidor : public ConServidor, public ::testing::WithParamInterface<TipoDeServidor> {
 protected:
  void SetUp() override { arrancar(GetParam()); }
};

TEST_P(Exclusion, ElTonoDelProcesoExcluidoNoSeGrabaHastaQueSeExcluyeOtro) {
  const std::size_t antes = flujos(*servidor);
  Hijo tono;
  if (std::get<1>(GetParam()) == Quien::ElProceso) {
    tono = lanzar(pacat("tono.f32"), servidor->entorno(), carpeta.ruta + "/tono.log");
  } else {
    // A shell that plays the tone through a child it waits for.
    std::string orden;
    for (const auto& a : pacat("tono.f32")) orden += "'" + a + "' ";
    tono = lanzar({"sh", "-c", orden + "& wait"}, servidor->entorno(), carpeta.ruta + "/tono.log");
  }
  ASSERT_TRUE(suenan_mas_de(*servidor, antes, 5s)) << leer_archivo(carpeta.ruta + "/tono.log");

  Grabacion g({"--fuente", "sistema", "--audio-del-equipo", "--micro-silenciado", "--excluir-pid",
               std::to_string(tono.pid)},
              std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("audioDelEquipo", "capturando", 5s)) << g.registro();
  std::this_thread::sleep_for(1s);
  // Every record stream the recorder opens from here on.
  Hijo sucesos = lanzar({"pactl", "subscribe"}, servidor->entorno(), carpeta.ruta + "/sucesos.log");
  std::this_thread::sleep_for(4s);
  // The same process again changes nothing.
  ASSERT_TRUE(c.pedir("excluir", {{"pid", static_cast<std::int64_t>(tono.pid)}}));
  std::this_thread::sleep_for(4s);
  const std::uint64_t cambio = comun::ahora_ms();
  // Another process that plays nothing: not this test, whose children the players are.
  ASSERT_TRUE(c.pedir("excluir", {{"pid", static_cast<std::int64_t>(sucesos.pid)}}));
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(parar(g, c));
  sucesos = Hijo();

  const std::string registro = g.registro();
  SCOPED_TRACE(registro);
  std::uint64_t inicio = 0;
  const auto x = audio_de(g, inicio);
  ASSERT_FALSE(x.empty());
  CarpetaTemporal tmp;

  // The decoded audio starts at the first chunk's capture instant.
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
  // Mixed stream by stream, each second still sits where the one before says, within the
  // reader's tolerance and the players' jitter, as through the whole monitor.
  for (const auto* fase : {&antes_del_cambio, &despues}) {
    const auto cont = continuidad(*fase);
    EXPECT_TRUE(cont.consecutivos);
    EXPECT_GE(cont.minimo_ms, 1000.0 - 2 * kSeparacionToleranciaMs);
    EXPECT_LE(cont.maximo_ms, 1000.0 + 2 * kSeparacionToleranciaMs);
  }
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

  // The same process again rebuilt nothing; the new one rebuilt the capture once: one record
  // stream, the whole output's monitor.
  EXPECT_EQ(veces(leer_archivo(carpeta.ruta + "/sucesos.log"), "'new' on source-output"), 1u)
      << leer_archivo(carpeta.ruta + "/sucesos.log");
  EXPECT_EQ(veces(registro, "audio del equipo: todo, con el reloj de Altavoz de prueba, "), 1u);
}

TEST_P(PorServidor, UnProcesoExcluidoQueEmpiezaYTerminaDeSonarCambiaLaFormaDeGrabarUnaVezCadaVez) {
  escribir_tono("tono5.f32", 5);
  std::string orden;
  for (const auto& a : pacat("tono5.f32")) orden += "'" + a + "' ";
  // The excluded process starts a player 4 s into the recording; the player ends 5 s later.
  Hijo tono = lanzar({"sh", "-c", "sleep 4; " + orden + "; sleep 60"}, servidor->entorno(), carpeta.ruta + "/tono.log");
  Grabacion g({"--fuente", "sistema", "--audio-del-equipo", "--micro-silenciado", "--excluir-pid",
               std::to_string(tono.pid)},
              std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("audioDelEquipo", "capturando", 5s)) << g.registro();
  std::this_thread::sleep_for(13s);
  ASSERT_TRUE(parar(g, c));

  const std::string registro = g.registro();
  SCOPED_TRACE(registro);
  const auto linea = [&](const std::string& parte) {
    const auto p = registro.find(parte);
    if (p == std::string::npos) return std::uint64_t{0};
    const auto i = registro.rfind('\n', p) + 1;
    return static_cast<std::uint64_t>(std::stoull(registro.substr(i, registro.find(' ', i) - i)));
  };
  const std::string empieza = "audio del equipo: suena un proceso excluido; se graba app por app";
  const std::string termina = "audio del equipo: ya no suena ningún proceso excluido; se graba la salida entera";
  EXPECT_EQ(veces(registro, empieza), 1u);
  EXPECT_EQ(veces(registro, termina), 1u);
  const std::uint64_t t0 = linea(empieza), t1 = linea(termina);
  ASSERT_TRUE(t0 && t1 && t1 > t0 + 3000);

  std::uint64_t inicio = 0;
  const auto x = audio_de(g, inicio);
  ASSERT_GT(t0, inicio);
  const auto muestra = [&](std::uint64_t ms) { return std::min<std::size_t>(ms * kFrecuencia / 1000, x.size()); };
  // While it played, after the switch: only the code.
  const std::size_t a0 = muestra(t0 - inicio + 1000), a1 = muestra(t1 - inicio - 1000);
  ASSERT_GT(a1, a0 + kFrecuencia);
  const double codigo = amplitud_del_codigo(x, a0, a1), excluido = amplitud_a(x, a0, a1, kTono);
  std::printf("código %.4f, tono excluido %.1f dB\n", codigo, db(excluido, codigo));
  EXPECT_GT(codigo, 0.05);
  EXPECT_LE(db(excluido, codigo), -40.0);
  // The code goes on through both rebuilds, a word lost at each at most.
  CarpetaTemporal tmp;
  const auto lecturas = lecturas_de(leer_codigo(x, tmp.ruta)["sistema"]);
  ASSERT_GE(lecturas.size(), 8u);
  EXPECT_LE(lecturas.back().segundo + 1 - lecturas.front().segundo - lecturas.size(), 2u);
}

TEST_P(PorServidor, LoQueNoSePuedeExcluirSeDiceUnaVez) {
  Grabacion g({"--fuente", "sistema", "--audio-del-equipo", "--excluir-pid", std::to_string(::getpid() + 100000)},
              std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("audioDelEquipo", "capturando", 5s)) << g.registro();
  // A filter in front of the output (a loopback from another output plays into it as a stream of
  // its own), and a player whose process id is not one this machine shows.
  servidor->poner_otra_salida("otra", "Otra salida");
  const auto bucle = servidor->pactl({"load-module", "module-loopback", "source=otra.monitor",
                                      std::string("sink=") + ServidorDeSonido::kAltavoz});
  ASSERT_EQ(bucle.estado, 0) << bucle.error;
  auto ajeno = pacat("tono.f32");
  ajeno.insert(ajeno.begin() + 1, "--property=application.process.id=2147483000");
  Hijo jugador = lanzar(ajeno, servidor->entorno(), carpeta.ruta + "/tono.log");
  std::this_thread::sleep_for(4s);
  jugador = Hijo();
  jugador = lanzar(ajeno, servidor->entorno(), carpeta.ruta + "/tono.log");
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(parar(g, c));
  const std::string registro = g.registro();
  EXPECT_EQ(veces(registro, "audio del equipo: un filtro o ecualizador entre las apps y la salida oculta sus flujos"), 1u)
      << registro;
  EXPECT_EQ(veces(registro, "audio del equipo: el proceso 2147483000 de «pacat» no se ve desde aquí (¿en un sandbox?)"),
            1u)
      << registro;
}

// A player that plays only zeros (a call with everyone muted, an idle voice chat): any client may
// record an output's monitor here, so zeros from it are the silence that plays, not a broken
// capture. No warning, no rebuild, no hole, and nothing about a tap in the log.
// The recording follows a second output, away from the fixture's code.
TEST_P(PorServidor, UnaAppQueSoloSuenaCerosNoEsUnFallo) {
  servidor->poner_otra_salida("otra", "Otra salida");
  escribir_silencio("silencio.f32", 60);
  Hijo mudo = lanzar(pacat("silencio.f32", "otra"), servidor->entorno(), carpeta.ruta + "/tono.log");
  Grabacion g({"--fuente", "sistema", "--audio-del-equipo", "--micro-silenciado", "--salida", "otra"}, std::nullopt,
              servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("audioDelEquipo", "capturando", 5s)) << g.registro();
  c.eventos.clear();
  std::this_thread::sleep_for(9s);  // the rebuild used to come after 5 s, and "sistemaSinSonido" with it
  ASSERT_TRUE(parar(g, c));
  const std::string registro = g.registro();
  EXPECT_TRUE(c.vistos("aviso").empty());
  EXPECT_EQ(veces(registro, "audio del equipo: Otra salida (elegida), "), 1u) << registro;
  EXPECT_EQ(veces(registro, "tap"), 0u) << registro;
  for (const auto& e : c.vistos("estado")) EXPECT_EQ(e["audioDelEquipo"]["estado"], "capturando") << e.dump();
}

// Only the excluded process (through a child) plays into the followed output: the silence it
// leaves is no fault.
TEST_P(PorServidor, ElSilencioQueDejaElProcesoExcluidoNoEsUnFallo) {
  servidor->poner_otra_salida("otra", "Otra salida");
  std::string orden;
  for (const auto& a : pacat("tono.f32", "otra")) orden += "'" + a + "' ";
  Hijo tono = lanzar({"sh", "-c", orden + "& wait"}, servidor->entorno(), carpeta.ruta + "/tono.log");
  Grabacion g({"--fuente", "sistema", "--audio-del-equipo", "--micro-silenciado", "--salida", "otra", "--excluir-pid",
               std::to_string(tono.pid)},
              std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("audioDelEquipo", "capturando", 5s)) << g.registro();
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(parar(g, c));
  const std::string registro = g.registro();
  EXPECT_EQ(veces(registro, "el tap calla"), 0u) << registro;
  EXPECT_EQ(veces(registro, "no entrega nada"), 0u) << registro;
  EXPECT_TRUE(c.vistos("aviso").empty());
  std::uint64_t inicio = 0;
  const auto x = audio_de(g, inicio);
  ASSERT_GT(x.size(), static_cast<std::size_t>(kFrecuencia) * 8);
  EXPECT_LE(amplitud_a(x, kFrecuencia, x.size() - kFrecuencia, kTono), 0.0025);  // 40 dB below the tone
}

// The tone's level against the code's over the last seconds of the recording.
double tono_frente_al_codigo(const std::vector<float>& x, int segundos) {
  const std::size_t hasta = x.size() - kFrecuencia / 2;
  const std::size_t desde = hasta - static_cast<std::size_t>(segundos) * kFrecuencia;
  return db(amplitud_a(x, desde, hasta, kTono), amplitud_del_codigo(x, desde, hasta));
}

// A player of the tone that claims to be the excluded process. PipeWire says which process is at
// the other end of its socket, so the claim is ignored and the tone is recorded. (A client that
// speaks the PulseAudio protocol only declares its process, on either server: there a claim is
// believed, as the README says.)
TEST_F(ConServidor, UnReproductorQueDiceSerElExcluidoSeGrabaConPipeWire) {
  arrancar(TipoDeServidor::PipeWire);
  escribir_wav_del_tono("tono.wav", 60);
  Hijo excluido = lanzar({"sleep", "120"});
  Hijo mentiroso = lanzar({"pw-cat", "--playback", "--target", ServidorDeSonido::kAltavoz, "-P",
                           "{ application.process.id = " + std::to_string(excluido.pid) + " }", carpeta.ruta + "/tono.wav"},
                          servidor->entorno(), carpeta.ruta + "/tono.log");
  Grabacion g({"--fuente", "sistema", "--audio-del-equipo", "--micro-silenciado", "--excluir-pid",
               std::to_string(excluido.pid)},
              std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("audioDelEquipo", "capturando", 5s)) << g.registro();
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(parar(g, c));
  SCOPED_TRACE(g.registro());
  std::uint64_t inicio = 0;
  const auto x = audio_de(g, inicio);
  ASSERT_GT(x.size(), static_cast<std::size_t>(kFrecuencia) * 5);
  const double nivel = tono_frente_al_codigo(x, 4);
  std::printf("tono del que miente %.1f dB\n", nivel);
  EXPECT_GE(nivel, -30.0);  // left out, it would be far below (-40 dB and less)
  EXPECT_FALSE(contiene(g.registro(), "se graba app por app"));  // nothing excluded plays
}

// The excluded process played, then ended; a later player names its process id (a new process
// given the same id, or one that claims it): the start of the process tells them apart, and the
// later one is recorded.
TEST_P(PorServidor, ElIdDeUnExcluidoQueTerminoYaNoExcluyeANadie) {
  escribir_tono("tono3.f32", 3);
  Hijo excluido = lanzar(pacat("tono3.f32"), servidor->entorno(), carpeta.ruta + "/tono.log");
  Grabacion g({"--fuente", "sistema", "--audio-del-equipo", "--micro-silenciado", "--excluir-pid",
               std::to_string(excluido.pid)},
              std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("audioDelEquipo", "capturando", 5s)) << g.registro();
  const pid_t suyo = excluido.pid;
  excluido.esperar();  // it played its 3 s and ended
  auto otro = pacat("tono.f32");
  otro.insert(otro.begin() + 1, "--property=application.process.id=" + std::to_string(suyo));
  Hijo despues = lanzar(otro, servidor->entorno(), carpeta.ruta + "/tono.log");
  std::this_thread::sleep_for(7s);
  ASSERT_TRUE(parar(g, c));
  SCOPED_TRACE(g.registro());
  std::uint64_t inicio = 0;
  const auto x = audio_de(g, inicio);
  ASSERT_GT(x.size(), static_cast<std::size_t>(kFrecuencia) * 6);
  const double nivel = tono_frente_al_codigo(x, 4);
  std::printf("tono del id reusado %.1f dB\n", nivel);
  EXPECT_GE(nivel, -30.0);  // left out, it would be far below (-40 dB and less)
}

// More streams on the output than are recorded one by one: the whole output is recorded, with
// never more record streams open than the bound, and stream by stream again once they are gone.
TEST_P(PorServidor, DemasiadosFlujosSeGrabanConLaSalidaEntera) {
  escribir_silencio("silencio.f32", 60);
  const std::size_t antes = flujos(*servidor);
  Hijo tono = lanzar(pacat("tono.f32"), servidor->entorno(), carpeta.ruta + "/tono.log");
  // The excluded process plays before the recorder starts: what follows is about the streams
  // beside it, not about how late a loaded machine lets it connect.
  ASSERT_TRUE(suenan_mas_de(*servidor, antes, 10s)) << leer_archivo(carpeta.ruta + "/tono.log");
  Grabacion g({"--fuente", "sistema", "--audio-del-equipo", "--micro-silenciado", "--excluir-pid",
               std::to_string(tono.pid)},
              std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(c.esperar_estado("audioDelEquipo", "capturando", 5s)) << g.registro();
  std::size_t mas_grabaciones = 0;
  const auto contar_grabaciones = [&] {
    const auto r = servidor->pactl({"list", "short", "source-outputs"});
    mas_grabaciones = std::max<std::size_t>(mas_grabaciones, static_cast<std::size_t>(std::count(r.salida.begin(), r.salida.end(), '\n')));
  };
  std::vector<Hijo> muchos;
  // One after the other: a server refuses connections that come faster than it accepts them.
  for (int i = 0; i < 36; ++i) {
    const std::size_t n = flujos(*servidor);
    muchos.push_back(lanzar(pacat("silencio.f32"), servidor->entorno(), carpeta.ruta + "/tono.log"));
    ASSERT_TRUE(suenan_mas_de(*servidor, n, 10s)) << leer_archivo(carpeta.ruta + "/tono.log");
    contar_grabaciones();
  }
  for (int i = 0; i < 40; ++i) {
    contar_grabaciones();
    std::this_thread::sleep_for(200ms);
  }
  muchos.clear();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(parar(g, c));
  const std::string registro = g.registro() + leer_archivo(carpeta.ruta + "/tono.log");
  // 32 streams, the microphone, and the output's monitor while it takes over from them.
  EXPECT_LE(mas_grabaciones, 34u) << registro;
  EXPECT_EQ(veces(registro, "demasiados para grabarlos uno a uno; se graba la salida entera"), 1u) << registro;
  EXPECT_EQ(veces(registro, "suena un proceso excluido; se graba app por app"), 1u) << registro;  // once they went
  // Players that ended leave their streams listed for a moment: nothing is out of sight here.
  EXPECT_FALSE(contiene(registro, "no se ve desde aquí")) << registro;
}

INSTANTIATE_TEST_SUITE_P(Servidores, Exclusion,
                         ::testing::Combine(::testing::Values(TipoDeServidor::PulseAudio, TipoDeServidor::PipeWire),
                                            ::testing::Values(Quien::ElProceso, Quien::SuHijo)),
                         [](const auto& info) {
                           return nombre_de(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == Quien::ElProceso ? "ElProceso" : "SuHijo");
                         });
INSTANTIATE_TEST_SUITE_P(Servidores, PorServidor,
                         ::testing::Values(TipoDeServidor::PulseAudio, TipoDeServidor::PipeWire),
                         [](const auto& info) { return nombre_de(info.param); });

}  // namespace
