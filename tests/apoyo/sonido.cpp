#include "apoyo/sonido.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fuentes/generador.h"

namespace apoyo {
namespace {

using namespace std::chrono_literals;

// The test code of one channel, mono 48000 Hz 32-bit float: raw, and as a WAV file for players
// that want one.
void escribir_codigo(bool sistema, const std::string& crudo, const std::string& wav) {
  fuentes::Generador g;
  g.sistema = sistema;
  std::vector<float> m(static_cast<std::size_t>(48000) * ServidorDeSonido::kSegundosDeCodigo);
  g.generar(m);
  const auto bytes = static_cast<std::uint32_t>(m.size() * 4);
  std::ofstream(crudo, std::ios::binary).write(reinterpret_cast<const char*>(m.data()), bytes);
  escribir_wav(wav, m, 48000);
}

}  // namespace

// Writes a 44-byte header and then the samples. Sizes are 32-bit, so the data must stay below 4
// GiB. One second at 48000 Hz has 192000 data bytes and a RIFF size of 192036, which leaves out
// the first 8 bytes of the file.
void escribir_wav(const std::string& ruta, const std::vector<float>& muestras, std::uint32_t frecuencia) {
  const auto bytes = static_cast<std::uint32_t>(muestras.size() * 4);
  std::ofstream w(ruta, std::ios::binary);
  // Integers go out in the host's byte order, which matches WAV only on a little-endian machine.
  const auto u32 = [&](std::uint32_t v) { w.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { w.write(reinterpret_cast<const char*>(&v), 2); };
  w.write("RIFF", 4);
  u32(36 + bytes);
  w.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(frecuencia);
  // Bytes per second: one channel of 4-byte samples, so 192000 at 48000 Hz.
  u32(frecuencia * 4);
  u16(4);
  u16(32);
  w.write("data", 4);
  u32(bytes);
  w.write(reinterpret_cast<const char*>(muestras.data()), bytes);
}

std::string nombre_de(TipoDeServidor t) { return t == TipoDeServidor::PulseAudio ? "PulseAudio" : "PipeWire"; }

// The codes are written once and outlive matar, so each restart plays them again from the
// beginning.
ServidorDeSonido::ServidorDeSonido(TipoDeServidor tipo) : tipo_(tipo) {
  const std::string& d = carpeta_.ruta;
  escribir_codigo(false, d + "/micro.f32", d + "/micro.wav");
  escribir_codigo(true, d + "/equipo.f32", d + "/equipo.wav");
  arrancar();
}

// matar ends the server processes in reverse order, which destroying the vector would not promise.
// The bus goes afterwards with its own member, still before the folder is removed.
ServidorDeSonido::~ServidorDeSonido() { matar(); }

Entorno ServidorDeSonido::entorno() const {
  const std::string& d = carpeta_.ruta;
  // PulseAudio is told this path when it is launched; pipewire-pulse makes its socket under
  // XDG_RUNTIME_DIR.
  const std::string socket = tipo_ == TipoDeServidor::PulseAudio ? d + "/native" : d + "/pulse/native";
  return Entorno{{{"PULSE_SERVER", "unix:" + socket},
                  {"XDG_RUNTIME_DIR", d},
                  {"PIPEWIRE_RUNTIME_DIR", d},
                  {"HOME", d},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + d + "/bus"}}};
}

// A server busy with other clients may refuse a connection (its queue of connections to accept
// is short): the order never reached it, and is given again a few times.
Salida ServidorDeSonido::pactl(const std::vector<std::string>& argumentos) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), argumentos.begin(), argumentos.end());
  Salida s = ejecutar(argv, entorno());
  for (int i = 0; i < 5 && s.estado != 0 && s.error.find("Connection refused") != std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    s = ejecutar(argv, entorno());
  }
  return s;
}

void ServidorDeSonido::arrancar() {
  fallo_.clear();
  if (!arrancar_servidor() || !configurar()) return;
  reproducir_micro();
  reproducir_altavoz();
}

void ServidorDeSonido::matar() {
  microfonos_.clear();
  jugador_micro_ = Hijo();
  jugador_altavoz_ = Hijo();
  alimentador_altavoz_ = Hijo();
  while (!servidor_.empty()) servidor_.pop_back();
  std::error_code ec;
  std::filesystem::remove(carpeta_.ruta + "/native", ec);
  std::filesystem::remove(carpeta_.ruta + "/micro.fifo", ec);  // a killed server leaves it
  std::filesystem::remove(carpeta_.ruta + "/pulse/native", ec);
}

bool ServidorDeSonido::arrancar_servidor() {
  const std::string& d = carpeta_.ruta;
  const std::string registro = d + "/servidor.log";
  Entorno e = entorno();
  e.cambios["PULSE_SERVER"] = std::nullopt;  // the server itself
  try {
    if (tipo_ == TipoDeServidor::PulseAudio) {
      servidor_.push_back(lanzar({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                  "--use-pid-file=no", "--system=false", "--log-target=stderr", "--log-level=error",
                                  "-L", "module-native-protocol-unix socket=" + d + "/native auth-anonymous=1"},
                                 e, registro));
    } else {
      // The pid is negative only before the first successful launch, so a restart reuses the
      // running bus.
      if (bus_.pid < 0) {
        bus_ = lanzar({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + d + "/bus"}, e, registro);
        std::this_thread::sleep_for(200ms);
      }
      servidor_.push_back(lanzar({"pipewire"}, e, registro));
      // wireplumber and pipewire-pulse are clients of pipewire and need its socket to be there.
      // Appending in this order lets matar kill the clients first.
      std::this_thread::sleep_for(300ms);
      servidor_.push_back(lanzar({"wireplumber"}, e, registro));
      servidor_.push_back(lanzar({"pipewire-pulse"}, e, registro));
    }
  } catch (const std::exception& x) {
    // Processes launched before the exception stay in servidor_ until matar.
    fallo_ = x.what();
    return false;
  }
  return esperar_listo();
}

// A launched process may not be listening yet, so this asks every 100 ms for up to 15 s. The limit
// is checked between calls, so a pactl that hangs can stretch it.
bool ServidorDeSonido::esperar_listo() {
  const auto fin = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < fin) {
    if (pactl({"info"}).estado == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  fallo_ = nombre_de(tipo_) + " no contesta: " + leer_archivo(carpeta_.ruta + "/servidor.log");
  return false;
}

// Returns the id pactl prints, trimmed: "12\n" becomes "12". On failure the message is added to
// fallo_ and nothing is returned. The list must not be empty, as its first element names the
// module in the message.
std::optional<std::string> ServidorDeSonido::cargar(const std::vector<std::string>& argumentos) {
  std::vector<std::string> a{"load-module"};
  a.insert(a.end(), argumentos.begin(), argumentos.end());
  const Salida s = pactl(a);
  if (s.estado != 0) {
    fallo_ += "pactl load-module " + argumentos.front() + ": " + s.error;
    return std::nullopt;
  }
  std::string id = s.salida;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

bool ServidorDeSonido::configurar() {
  // The description contains spaces, hence the single quotes inside the double-quoted property
  // list.
  const auto altavoz = cargar({"module-null-sink", std::string("sink_name=") + kAltavoz,
                               std::string("sink_properties=\"device.description='") + kNombreAltavoz + "'\""});
  if (!altavoz) return false;
  modulo_altavoz_ = *altavoz;
  if (!cargar_micro()) return false;
  // A device just loaded may take PipeWire's server a moment to offer.
  for (const auto& orden : {std::vector<std::string>{"set-default-sink", kAltavoz},
                            std::vector<std::string>{"set-default-source", kMicro}}) {
    // Each order gets its own 5 s and is tried at least once.
    const auto fin = std::chrono::steady_clock::now() + 5s;
    Salida s;
    while ((s = pactl(orden)).estado != 0 && std::chrono::steady_clock::now() < fin) std::this_thread::sleep_for(50ms);
    if (s.estado != 0) {
      fallo_ = "pactl " + orden[0] + ": " + s.error;
      return false;
    }
  }
  return true;
}

// A pipe source fed by ffmpeg. PulseAudio's reads the pipe as fast as it fills, so ffmpeg paces
// itself; PipeWire's is read at the graph's pace, and a pipe kept full by ffmpeg is a buffer that a
// player late on a busy machine cannot run dry (a player linked into the graph would leave a
// quantum of silence there, and shift the code). PipeWire's has no clock of its own: left alone
// it runs at the pace of an output that runs, and stalls while that output goes or the graph is
// rearranged, as no real microphone (a driver of its own) does. It is given the dummy driver's.
bool ServidorDeSonido::cargar_micro() {
  std::string propiedades = std::string("device.description='") + kNombreMicro + "'";
  if (tipo_ == TipoDeServidor::PipeWire) propiedades += " node.group=pipewire.dummy";
  const auto m = cargar({"module-pipe-source", std::string("source_name=") + kMicro,
                         "file=" + carpeta_.ruta + "/micro.fifo", "format=float32le", "rate=48000", "channels=1",
                         "source_properties=\"" + propiedades + "\""});
  if (!m) return false;
  modulo_micro_ = *m;
  return true;
}

void ServidorDeSonido::poner_micro() {
  if (!cargar_micro()) return;
  pactl({"set-default-source", kMicro});  // as a desktop does with a device plugged back in
  reproducir_micro();
}

void ServidorDeSonido::reproducir_micro() {
  const std::string& d = carpeta_.ruta;
  jugador_micro_ = Hijo();
  std::vector<std::string> argv{"ffmpeg", "-v", "error"};
  if (tipo_ == TipoDeServidor::PulseAudio) argv.push_back("-re");
  argv.insert(argv.end(), {"-stream_loop", "-1", "-f", "f32le", "-ar", "48000", "-ac", "1", "-i", d + "/micro.f32", "-f", "f32le", "-y",
                           d + "/micro.fifo"});
  jugador_micro_ = lanzar(argv, entorno(), d + "/jugadores.log");
}

void ServidorDeSonido::quitar_micro() {
  jugador_micro_ = Hijo();
  pactl({"unload-module", modulo_micro_});
}

// The player's handle stays until poner_altavoz replaces it.
void ServidorDeSonido::quitar_altavoz() { pactl({"unload-module", modulo_altavoz_}); }

void ServidorDeSonido::poner_otra_salida(const std::string& id, const std::string& descripcion) {
  cargar({"module-null-sink", "sink_name=" + id, "sink_properties=\"device.description='" + descripcion + "'\""});
}

}  // namespace apoyo

namespace apoyo {

void ServidorDeSonido::detener_micro(bool detener) {
  // Without the check, a pid of -1 would signal every process the test may signal.
  if (jugador_micro_.pid > 0) ::kill(jugador_micro_.pid, detener ? SIGSTOP : SIGCONT);
}

void ServidorDeSonido::detener_servidor(bool detener) {
  // The session bus is not in this list and keeps running.
  for (const Hijo& h : servidor_)
    if (h.pid > 0) ::kill(h.pid, detener ? SIGSTOP : SIGCONT);
}

void ServidorDeSonido::poner_altavoz() {
  const auto altavoz = cargar({"module-null-sink", std::string("sink_name=") + kAltavoz,
                               std::string("sink_properties=\"device.description='") + kNombreAltavoz + "'\""});
  if (!altavoz) return;
  modulo_altavoz_ = *altavoz;
  pactl({"set-default-sink", kAltavoz});
  reproducir_altavoz();
}

// pacat plays a file once; fed through a pipe by a looping ffmpeg it plays the code for as long
// as a run lasts, paced by the server as before (ffmpeg waits on the full pipe).
void ServidorDeSonido::reproducir_altavoz() {
  const std::string& d = carpeta_.ruta;
  jugador_altavoz_ = Hijo();
  alimentador_altavoz_ = Hijo();
  ::mkfifo((d + "/equipo.fifo").c_str(), 0600);  // EEXIST after the first time
  alimentador_altavoz_ = lanzar({"ffmpeg", "-v", "error", "-stream_loop", "-1", "-f", "f32le", "-ar", "48000", "-ac",
                                 "1", "-i", d + "/equipo.f32", "-f", "f32le", "-y", d + "/equipo.fifo"},
                                entorno(), d + "/jugadores.log");
  jugador_altavoz_ = lanzar({"pacat", "--playback", "-d", kAltavoz, "--format=float32le", "--rate=48000",
                             "--channels=1", "--latency-msec=50", d + "/equipo.fifo"},
                            entorno(), d + "/jugadores.log");
}

namespace {

// For example, 4 channels give "aux0,aux1,aux2,aux3".
std::string mapa_de(int canales) {
  if (canales == 1) return "mono";
  if (canales == 2) return "front-left,front-right";
  std::string m;
  for (int i = 0; i < canales; ++i) m += (i ? ",aux" : "aux") + std::to_string(i);
  return m;
}

}  // namespace

// Sink, source and player share one channel map, so channels pass through one to one. The player
// sends 48000 Hz and the server resamples to `frecuencia`.
void ServidorDeSonido::poner_microfono(const std::string& id, const std::string& descripcion, int frecuencia,
                                       int canales, const std::string& crudo) {
  const std::string sala = id + "-sala", mapa = mapa_de(canales);
  Microfono m{id, "", "", Hijo()};
  const auto s = cargar({"module-null-sink", "sink_name=" + sala, "rate=" + std::to_string(frecuencia),
                         "channels=" + std::to_string(canales), "channel_map=" + mapa});
  if (!s) return;
  m.sala = *s;
  const auto r = cargar({"module-remap-source", "source_name=" + id, "master=" + sala + ".monitor",
                         "channels=" + std::to_string(canales), "channel_map=" + mapa, "master_channel_map=" + mapa,
                         "source_properties=\"device.description='" + descripcion + "'\""});
  if (!r) {
    // Without its source the hidden output is useless, so it is unloaded and nothing is recorded.
    pactl({"unload-module", m.sala});
    return;
  }
  m.remapeo = *r;
  m.jugador = lanzar({"pacat", "--playback", "-d", sala, "--format=float32le", "--rate=48000",
                      "--channels=" + std::to_string(canales), "--channel-map=" + mapa, "--latency-msec=50", crudo},
                     entorno(), carpeta_.ruta + "/jugadores.log");
  microfonos_.push_back(std::move(m));
}

// Undoes poner_microfono backwards, since the source reads the hidden output's monitor. An unknown
// id does nothing.
void ServidorDeSonido::quitar_microfono(const std::string& id) {
  for (auto m = microfonos_.begin(); m != microfonos_.end(); ++m) {
    if (m->id != id) continue;
    m->jugador = Hijo();
    pactl({"unload-module", m->remapeo});
    pactl({"unload-module", m->sala});
    microfonos_.erase(m);
    return;
  }
}

}  // namespace apoyo
