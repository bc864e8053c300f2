// The sound system on Linux: the desktop's sound server through libpulse, which serves
// PulseAudio and PipeWire (through its PulseAudio-compatible server) alike. One connection for
// the process, shared by both capture loops (sonido-linux.cpp), on a thread of our own that runs
// libpulse's events (`BucleDeEventos`). The server's devices and defaults are mirrored from its
// events, so each loop's watch every 200 ms costs no request while nothing changes.
//
// Streams: 32-bit float at the device's own rate and channel map, so the server neither
// resamples (our channel reader corrects the drift, better than a second resampler would) nor
// remixes (the capture loop averages every channel itself). A 50 ms fragment, asked for
// explicitly: without one the server picks about 2 s and delivers nothing for seconds, and much
// smaller ones make PipeWire run every application's audio at a smaller quantum. DONT_MOVE: a
// stream whose device vanished would otherwise be moved to the default source, and a
// microphone would be recorded as the computer's audio.
//
// Exclusion: the applications' streams (sink inputs) and clients are mirrored too, with their
// process ids. An application may declare any process id about itself; where the server says
// which process is at the other end of a client's socket (PipeWire's "pipewire.sec.pid" on the
// client, never on a stream, whose properties the application writes), that one is used. While a stream of an excluded process is on the followed output, the computer's
// audio is recorded stream by stream (`CaptacionPorFlujos`) instead of through the output's
// monitor; the capture loop learns through `rehacer` when it must change from one to the other.
//
// Internal to the Linux half of the sound system: `Pulse` (the connection and its mirror, in
// pulse-linux.cpp), its two ways of capturing an output, `CaptacionPulse` (one device or monitor,
// in sonido-linux.cpp) and `CaptacionPorFlujos` (stream by stream, in por_flujos-linux.cpp).
#pragma once

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuentes/eventos-linux.h"
#include "fuentes/mezcla.h"
#include "fuentes/sonido.h"

namespace fuentes::captura::pulse {

// libpulse's texts, any of which may be missing.
inline std::string texto(const char* s) { return s ? s : ""; }

constexpr auto kPlazo = std::chrono::milliseconds(1500);  // the longest we wait for the server to answer
constexpr pa_usec_t kFragmento = 50'000;  // µs of audio per fragment
// The connection is served at most once per two fragments (100 ms) while no one waits for a
// reply, so one wake-up brings what every stream delivered meanwhile: PulseAudio sends every
// block its device produces (about every 10 ms) whatever fragment we ask, and PipeWire sends each
// stream's fragment at its own moment, so every turn brings two whole fragments of each. A pause
// that is not a whole number of fragments brings two, then three: a level that jumps by a
// fragment from one delivery to the next, on which a fresh stream could start that far off (the
// engine's reader starts it where it will keep it, from the deliveries it has seen).
constexpr auto kPausa = std::chrono::microseconds(2 * kFragmento);
// Per-stream capture wakes up once per delivery of every stream: fewer, larger deliveries keep
// its cost near the whole monitor's where the server honours the size (PipeWire's does).
constexpr pa_usec_t kFragmentoPorFlujo = 100'000;
// How long the per-stream mix waits for a playing stream that has stopped delivering: beyond a
// delivery and its jitter, short enough that the engine's reader (5 s of ring) never runs dry.
constexpr double kEsperaDeLaMezcla = 0.25;
// Streams recorded one by one at most: each costs a record stream, its memory and a wake-up, and
// any local application can open streams by the hundred. Beyond it the whole output is recorded,
// the excluded process with it: a flood of streams never keeps the others out of the recording.
constexpr std::size_t kMaximoDeFlujos = 32;

struct Nodo {
  std::string nombre;
  std::string descripcion;
  pa_sample_spec formato{};
  pa_channel_map mapa{};
  bool monitor = false;            // sources: mirrors an output, so never a microphone
  std::string fuente_monitor;      // sinks: the source that mirrors what it plays
  std::optional<bool> altavoces;   // sinks: from the active port
};


// A stream an application plays into an output (a sink input), as the server describes it.
struct Flujo {
  std::uint32_t salida = PA_INVALID_INDEX;
  std::uint32_t cliente = PA_INVALID_INDEX;
  std::uint32_t modulo = PA_INVALID_INDEX;  // a module's own stream: a filter or a loopback
  std::optional<std::int32_t> pid;          // from the stream itself
  std::string nombre;                       // the application's name, for messages
  bool pausado = false;
};

// On the server's thread, in a stream's read callback: takes the `legible` bytes libpulse
// announced and no more (every call into libpulse costs a system call, its check for a fork),
// handing `f(datos, bytes)` each block of audio. Holes (no data) are dropped; the engine times
// the gap.
template <class F>
void leer_lo_legible(pa_stream* s, std::size_t legible, F f) {
  while (legible > 0) {
    const void* datos = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(s, &datos, &n) < 0 || n == 0) return;
    legible -= std::min(n, legible);
    if (datos) f(static_cast<const float*>(datos), n);
    pa_stream_drop(s);
  }
}

// The event loop's lock, held for the scope. It is recursive, so a capture may be closed from a
// scope that holds it already.
class Cerrojo {
 public:
  explicit Cerrojo(BucleDeEventos& b) : b_(b) { b_.lock(); }
  ~Cerrojo() { b_.unlock(); }
  Cerrojo(const Cerrojo&) = delete;
  Cerrojo& operator=(const Cerrojo&) = delete;

 private:
  BucleDeEventos& b_;
};

class Pulse;

class CaptacionPulse final : public Captacion {
 public:
  CaptacionPulse(Pulse& pulse, pa_stream* flujo, Sentido sentido, std::string id, Contexto& contexto);
  ~CaptacionPulse() override;
  bool viva() const override;
  std::optional<std::string> rehacer() const override;
  // The server converts to the rate the stream asked for, whatever the device runs at now.
  bool a_la_frecuencia_del_aparato() const override { return false; }

  pa_stream* flujo() const { return flujo_; }

 private:
  static void al_leer(pa_stream* s, std::size_t, void* u);

  Pulse& pulse_;
  pa_stream* flujo_;
  const Sentido sentido_;
  const std::string id_;
  Contexto& contexto_;
  const std::uint32_t canales_;
  const std::uint32_t indice_;  // the device's index when opened: a device replaced under the same name has another
};

// What an output plays without the excluded processes: one record stream per other stream on the
// output (the server's per-stream monitor), summed in `Mezcla`, plus the output's own monitor as a
// lane of silence that keeps time, so that the input is fed at the output's pace while only
// excluded processes play. All of it lives on the main loop's thread, under its lock.
class CaptacionPorFlujos final : public Captacion {
 public:
  CaptacionPorFlujos(Pulse& pulse, std::string id, std::uint32_t salida, std::string monitor, pa_sample_spec formato,
                     pa_channel_map mapa, Contexto& contexto);
  ~CaptacionPorFlujos() override;
  bool viva() const override;
  std::optional<std::string> rehacer() const override;
  bool a_la_frecuencia_del_aparato() const override { return false; }

  // Opens the time-keeping monitor; false when it cannot be.
  bool empezar();
  // Follows the output's streams as they start, move, pause and end.
  void sincronizar();

 private:
  struct Lazo {
    CaptacionPorFlujos* captacion;
    std::uint32_t clave;  // the stream's index, or kReloj
    std::uint32_t canales;
    pa_stream* flujo = nullptr;
    bool muerto = false;
    bool pausado = false;
    bool entrega = false;  // has delivered since it was opened or last played again
  };
  static constexpr std::uint32_t kReloj = PA_INVALID_INDEX;

  bool abrir_lazo(std::uint32_t clave);
  // Corks the time-keeping monitor while a followed stream plays, uncorks it otherwise.
  void marcar_el_tiempo();
  void cerrar_lazo(std::map<std::uint32_t, std::unique_ptr<Lazo>>::iterator l);
  static void al_leer(pa_stream* s, std::size_t, void* u);
  static void al_cambiar(pa_stream* s, void* u);

  Pulse& pulse_;
  const std::string id_;
  const std::uint32_t salida_;
  const std::string monitor_;
  const pa_sample_spec formato_;
  const pa_channel_map mapa_;
  Mezcla mezcla_;
  std::map<std::uint32_t, std::unique_ptr<Lazo>> lazos_;
};

class Pulse final : public Sonido {
 public:
  explicit Pulse(std::string_view hilo);
  ~Pulse() override;
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;
  std::optional<FalloDelSistema> sistema(bool) override;
  std::vector<Dispositivo> dispositivos(Sentido s) override;
  std::optional<std::string> predeterminado(Sentido s) override;
  bool existe(Sentido s, const std::string& id) override;
  std::optional<std::string> nombre(Sentido s, const std::string& id) override;
  std::expected<double, std::string> formato(Sentido s, const std::string& id) override;
  std::optional<bool> altavoces(const std::string& salida) override;

  // Chosen or followed, an output is captured the same way here: by its own monitor.
  std::expected<std::unique_ptr<Captacion>, std::string> abrir(Sentido s, const std::string& id, bool,
                                                                double frecuencia, std::optional<std::int32_t> excluir,
                                                                Contexto& contexto) override;

  // From the mirror: no request. Paused streams do not play; excluded processes do not count.
  std::vector<std::int32_t> que_suena(const std::string& salida) override;
  std::vector<std::string> limites() override;

  // Any client of the server may record what an output plays.
  bool hay_permiso_de_audio_del_equipo() const override { return false; }
  // For the same reason a monitor that delivers samples delivers what the output plays: zeros
  // are silence, not a broken capture.
  bool silencio_es_fallo() const override { return false; }

  // Devices, defaults and the connection's loss, as the server reports them.
  bool anuncia() const override { return bucle_ != nullptr; }
  std::uint64_t anuncios() override;
  void despertar() override;  // any thread, without the lock
  void esperar_anuncio(std::uint64_t visto, std::chrono::milliseconds d) override;

 private:
  friend class CaptacionPulse;
  friend class CaptacionPorFlujos;

  std::expected<std::unique_ptr<Captacion>, std::string> abrir_por_flujos(const std::string& id, double frecuencia,
                                                                           Contexto& contexto);
  std::uint32_t indice_de(const std::string& salida) const;

  // The stream's process: the one the server took from its client's socket, else the one the
  // stream declares, else the one its client declares.
  std::optional<std::int32_t> pid_del_flujo(const Flujo& f) const;

  // The stream belongs to the recorder or to the excluded process, or to a descendant of one.
  // Says once each why a stream may escape that.
  bool excluido(const Flujo& f);
  bool alguno_excluido(std::uint32_t salida);
  // The streams on `salida` that a per-stream capture would record.
  std::size_t por_seguir(std::uint32_t salida);
  // Stream by stream: a stream of an excluded process plays on `salida`, and the others fit in
  // `kMaximoDeFlujos` (said once when they do not).
  bool grabar_por_flujos(std::uint32_t salida);
  void limite(bool& dicho, std::string texto);
  bool listo() const { return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

  const std::map<std::uint32_t, Nodo>& nodos(Sentido s) const { return s == Sentido::Entrada ? fuentes_ : salidas_; }

  static bool capturable(Sentido s, const Nodo& n);
  const Nodo* buscar(Sentido s, const std::string& id) const;

  // Waits, the loop's lock held, until `hecho` or the deadline. False on time-out.
  template <class F>
  bool esperar(F hecho) {
    const auto limite = std::chrono::steady_clock::now() + kPlazo;
    while (!hecho())
      if (!bucle_->esperar_hasta(limite)) return hecho();
    return true;
  }

  // Whether a client connecting now hears a default of `s` that is a device of the mirror: this
  // connection's own view went stale. Asks at most every 450 ms (a new connection each time).
  bool vista_caducada(Sentido s);
  std::chrono::steady_clock::time_point ultima_sonda_{};

  void pedir(pa_operation* op);
  void hecho();
  void anunciar();  // on the event loop's thread, its lock held
  bool conectar();
  bool conectar_ya();
  void esperar_la_conexion();
  void desconectar();

  // Server events arrive on the event loop's thread, its lock held: they only refresh the mirror.
  static void al_estado(pa_context* c, void* u);
  static void al_suceso(pa_context* c, pa_subscription_event_type_t t, std::uint32_t indice, void* u);
  static void al_servidor(pa_context*, const pa_server_info* i, void* u);
  static void al_salida(pa_context*, const pa_sink_info* i, int eol, void* u);
  static void al_entrada(pa_context*, const pa_sink_input_info* i, int eol, void* u);
  static void al_cliente(pa_context*, const pa_client_info* i, int eol, void* u);
  static void al_fuente(pa_context*, const pa_source_info* i, int eol, void* u);
  void sincronizar();  // the per-stream capture follows the mirror

  std::unique_ptr<BucleDeEventos> bucle_;
  pa_context* ctx_ = nullptr;
  bool alguna_vez_ = false;  // a connection has worked in this run: its loss is transient
  bool sorda_ = false;       // the connection was dropped because it heard no default
  int pendientes_ = 0;       // requests whose answer has not arrived
  int capturas_ = 0;         // live streams on the current connection
  std::uint64_t anuncios_ = 0;          // see `anuncios`
  std::condition_variable_any anuncio_;  // waited with the event loop's lock
  bool conectando_ = false;  // a user is connecting: the mirror is not whole yet
  std::map<std::uint32_t, Nodo> fuentes_, salidas_;  // by the server's index
  std::string pred_fuente_, pred_salida_;
  std::map<std::uint32_t, Flujo> flujos_;                        // applications' streams, by index
  // A client's process: as it declares it, and as the server took it from its socket.
  struct Cliente {
    std::optional<std::int32_t> declarado, del_socket;
  };
  std::map<std::uint32_t, Cliente> clientes_;  // by index
  std::uint32_t propio_ = PA_INVALID_INDEX;    // our own client
  bool pipewire_ = false;  // only PipeWire fills in "pipewire.sec.pid"; elsewhere a client may write it
  // Exclusion, as set by the last opening of the computer's audio. A process id with the start of
  // the process it named then: once that process ends, the id may come back as another's.
  struct Proceso {
    std::int32_t pid = 0;
    std::optional<std::uint64_t> inicio;
  };
  std::vector<Proceso> excluidos_;
  // Process id → whether it is excluded, walked once per opening and per process with that id.
  struct Linaje {
    std::optional<std::uint64_t> inicio;
    bool excluido = false;
  };
  std::map<std::int32_t, Linaje> linajes_;
  // Ids of streams' processes not found here, and since when: a player that just ended leaves its
  // stream listed for a moment; one still listed a second later is out of sight (a sandbox).
  std::map<std::int32_t, std::chrono::steady_clock::time_point> sin_ver_;
  std::optional<std::int32_t> del_socket(const Cliente& c) const;
  std::vector<std::int32_t> excluidos_vivos() const;
  CaptacionPorFlujos* por_flujos_ = nullptr;  // the per-stream capture now open
  std::vector<std::string> limites_;          // not yet taken by `limites`
  bool dicho_filtro_ = false, dicho_sin_pid_ = false, dicho_sandbox_ = false, dicho_demasiados_ = false;
};

}  // namespace fuentes::captura::pulse
