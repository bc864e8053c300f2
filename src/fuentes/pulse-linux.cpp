/*
 * Keeps a copy of the sound server's devices, defaults, playing streams and clients, and answers
 * questions about them from that copy. Callbacks on the event loop's thread fill it: an event asks
 * for the changed item, and the answer replaces its entry and raises a counter that the capture
 * loops wait on. The loop's lock guards all of it, and waits release that lock, so pointers into
 * the maps do not outlive a wait. A connection is made from `sistema`, and again only once the
 * captures on the old one have closed. Opening an output first fixes which processes are excluded,
 * then picks between its whole monitor and one recording per stream.
 */
#include "fuentes/pulse-linux.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "comun/hilo.h"
#include "fuentes/linaje.h"
#include "fuentes/puerto.h"

namespace fuentes::captura::pulse {
namespace {

// Only libpulse's UNKNOWN becomes Desconocido, the value that lets the port's name decide. A type
// known to libpulse but not listed here, such as a line output, becomes Otro instead.
TipoDePuerto tipo_de(std::uint32_t t) {
  switch (t) {
    case PA_DEVICE_PORT_TYPE_UNKNOWN: return TipoDePuerto::Desconocido;
    case PA_DEVICE_PORT_TYPE_SPEAKER: return TipoDePuerto::Altavoz;
    case PA_DEVICE_PORT_TYPE_HEADPHONES: return TipoDePuerto::Auriculares;
    case PA_DEVICE_PORT_TYPE_HEADSET: return TipoDePuerto::Cascos;
    case PA_DEVICE_PORT_TYPE_EARPIECE:
    case PA_DEVICE_PORT_TYPE_HANDSET: return TipoDePuerto::Auricular;
    case PA_DEVICE_PORT_TYPE_HANDSFREE: return TipoDePuerto::ManosLibres;
    default: return TipoDePuerto::Otro;
  }
}

// Beyond it the walks are forgotten: every process that plays adds one.
constexpr std::size_t kLinajesMaximos = 1024;
constexpr auto kFueraDeVista = std::chrono::seconds(1);

// Accepts only a whole positive number that fits the return type: "4100" gives 4100, while
// "4100x", "", "0" and "-3" give nothing. A null list or an absent property gives nothing too, so
// callers can go on to their next source for the id.
std::optional<std::int32_t> pid_de(const pa_proplist* p, const char* clave = PA_PROP_APPLICATION_PROCESS_ID) {
  const char* t = p ? pa_proplist_gets(p, clave) : nullptr;
  if (!t) return std::nullopt;
  char* fin = nullptr;
  const long v = std::strtol(t, &fin, 10);
  if (fin == t || *fin != '\0' || v <= 0 || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace

// Starts the event loop but connects to nothing; `sistema` does that. `bucle_` is null when the
// loop could not start, which is why the public methods test it before taking its lock.
Pulse::Pulse(std::string_view hilo) : bucle_(BucleDeEventos::arrancar(comun::nombre_de_hilo(hilo), kPausa)) {}

Pulse::~Pulse() {
  if (!bucle_) return;
  // The lock ends with this body, before the members are destroyed, so it is released while the
  // loop still exists.
  Cerrojo c(*bucle_);
  desconectar();
}

// Nothing returned means that the connection is ready, either already or after connecting here.
// While captures remain on a lost connection it reports the failure without reconnecting, since
// `desconectar` would release the context their streams belong to.
std::optional<FalloDelSistema> Pulse::sistema(bool) {
  if (!bucle_) return FalloDelSistema{"libpulse no arranca", true};
  Cerrojo c(*bucle_);
  esperar_la_conexion();
  if (listo()) return std::nullopt;
  // A new connection only once no stream of the old one is left.
  if (capturas_ == 0 && conectar()) return std::nullopt;
  // Dropped on purpose, the server still there: not another outage, and the log says so.
  if (sorda_) return FalloDelSistema{"la conexión con el servidor de sonido no oía el predeterminado: se hace otra", false};
  if (alguna_vez_) return FalloDelSistema{"se perdió el servidor de sonido", false};
  return FalloDelSistema{"no hay servidor de sonido", true};
}

// Without a connection the list is empty, the same answer as for a machine with no devices. The
// default is marked by comparing names, so no device is marked while the default's name matches
// none.
std::vector<Dispositivo> Pulse::dispositivos(Sentido s) {
  std::vector<Dispositivo> r;
  if (!bucle_) return r;
  Cerrojo c(*bucle_);
  esperar_la_conexion();
  if (!listo()) return r;
  const std::string& pred = s == Sentido::Entrada ? pred_fuente_ : pred_salida_;
  for (const auto& [indice, n] : nodos(s))
    if (capturable(s, n)) r.push_back(Dispositivo{n.nombre, n.descripcion, n.nombre == pred});
  return r;
}

std::optional<std::string> Pulse::predeterminado(Sentido s) {
  if (!bucle_) return std::nullopt;
  Cerrojo c(*bucle_);
  esperar_la_conexion();
  const std::string& pred = s == Sentido::Entrada ? pred_fuente_ : pred_salida_;
  const auto desconocido = [&] { return listo() && (pred.empty() || !buscar(s, pred)); };
  // A default that names no device (none yet, or "@DEFAULT_SINK@" from a PipeWire still setting
  // up) is asked again. A restarted PipeWire was seen to go on telling a client that connected
  // early "@DEFAULT_SINK@" for good, while clients connecting later heard the real default: the
  // computer audio then waited for ever. When a new client hears a device this one does not,
  // the connection is dropped as if lost, and the captures open again on a fresh one.
  if (desconocido()) {
    pedir(pa_context_get_server_info(ctx_, al_servidor, this));
    // A lost connection ends the wait too, because its requests would never bring the count down
    // to zero. After a time-out the code goes on with whatever the mirror holds.
    esperar([&] { return pendientes_ == 0 || !listo(); });
    if (desconocido() && vista_caducada(s)) {
      sorda_ = true;
      // The context is disconnected but kept: open captures still have streams on it. From here
      // `listo` is false, and `desconectar` releases the context when `sistema` next connects.
      pa_context_disconnect(ctx_);
      return std::nullopt;
    }
  }
  if (!listo() || pred.empty()) return std::nullopt;
  return pred;
}

// Applies the same test as `dispositivos` and `abrir`, so a monitor source asked for as an input
// does not exist here, even though the server lists it.
bool Pulse::existe(Sentido s, const std::string& id) {
  if (!bucle_) return false;
  Cerrojo c(*bucle_);
  esperar_la_conexion();
  const Nodo* n = buscar(s, id);
  return n && capturable(s, *n);
}

std::optional<std::string> Pulse::nombre(Sentido s, const std::string& id) {
  if (!bucle_) return std::nullopt;
  Cerrojo c(*bucle_);
  esperar_la_conexion();
  const Nodo* n = buscar(s, id);
  if (!n || n->descripcion.empty()) return std::nullopt;
  return n->descripcion;
}

std::expected<double, std::string> Pulse::formato(Sentido s, const std::string& id) {
  if (!bucle_) return std::unexpected("sin formato (libpulse no arranca)");
  Cerrojo c(*bucle_);
  esperar_la_conexion();
  const Nodo* n = buscar(s, id);
  if (!n) return std::unexpected("sin formato (no está)");
  if (!pa_sample_spec_valid(&n->formato)) {
    char t[PA_SAMPLE_SPEC_SNPRINT_MAX];
    return std::unexpected(fmt::format("formato que no se sabe leer ({})",
                                       pa_sample_spec_snprint(t, sizeof t, &n->formato)));
  }
  return static_cast<double>(n->formato.rate);
}

// An absent answer covers three cases alike: no such output, no active port, or a port that does
// not tell.
std::optional<bool> Pulse::altavoces(const std::string& salida) {
  if (!bucle_) return std::nullopt;
  Cerrojo c(*bucle_);
  esperar_la_conexion();
  const Nodo* n = buscar(Sentido::Salida, salida);
  return n ? n->altavoces : std::nullopt;
}

// An input is recorded straight from its source. For an output, the exclusion is set up first, and
// the result is either a per-stream capture or a single stream on its monitor. The lock is held
// throughout, except inside the waits.
std::expected<std::unique_ptr<Captacion>, std::string> Pulse::abrir(Sentido s, const std::string& id, bool,
                                                                     double frecuencia,
                                                                     std::optional<std::int32_t> excluir,
                                                                     Contexto& contexto) {
  if (!bucle_) return std::unexpected("libpulse no arranca");
  Cerrojo c(*bucle_);
  esperar_la_conexion();
  if (!listo()) return std::unexpected("sin conexión con el servidor de sonido");
  const Nodo* n = buscar(s, id);
  if (!n || !capturable(s, *n)) return std::unexpected("no está");
  if (s == Sentido::Salida) {
    const auto yo = static_cast<std::int32_t>(getpid());
    // This must come before `grabar_por_flujos`, which judges each stream against this list. Our
    // own process is always on it. The start time is read now, so a later process that reuses the
    // id is not mistaken for this one.
    excluidos_ = {{yo, inicio(yo)}};
    if (excluir) excluidos_.push_back({*excluir, inicio(*excluir)});
    // The kept verdicts were reached against the previous list; left in place, they would answer
    // for the new one.
    linajes_.clear();
    sin_ver_.clear();
    // The whole monitor is exact and costs one stream: used while no stream of an excluded
    // process is on this output.
    if (grabar_por_flujos(indice_de(id))) return abrir_por_flujos(id, frecuencia, contexto);
  }
  // What an output plays comes from its own monitor, never from the server's alias for the
  // default monitor, which some servers resolve to the default source: a microphone.
  const std::string origen = s == Sentido::Salida ? n->fuente_monitor : n->nombre;
  if (origen.empty()) return std::unexpected("no tiene monitor");
  pa_sample_spec formato{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(frecuencia), n->formato.channels};
  pa_channel_map mapa = n->mapa;
  // The device's own map is kept when it is valid and has as many channels as the format.
  // Otherwise a default map is made for that count, extended with auxiliary channels where the
  // standard layout has too few.
  if (!pa_channel_map_compatible(&mapa, &formato))
    pa_channel_map_init_extend(&mapa, formato.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  pa_stream* flujo = pa_stream_new_with_proplist(ctx_, s == Sentido::Salida ? "audio del equipo" : "micrófono",
                                                 &formato, &mapa, props);
  pa_proplist_free(props);
  if (!flujo) return std::unexpected(fmt::format("pa_stream_new: {}", pa_strerror(pa_context_errno(ctx_))));
  // From here an early return destroys the capture while the lock is still held, which works
  // because the lock is recursive.
  auto captacion = std::make_unique<CaptacionPulse>(*this, flujo, s, id, contexto);
  pa_buffer_attr atributos;
  // The value -1 leaves a field to the server; only the fragment size is chosen. At 48000 Hz with
  // two float channels, 50000 µs are 2400 frames of 8 bytes, so 19200 bytes.
  atributos.maxlength = static_cast<std::uint32_t>(-1);
  atributos.tlength = atributos.prebuf = atributos.minreq = static_cast<std::uint32_t>(-1);
  atributos.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmento, &formato));
  const auto banderas = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(flujo, origen.c_str(), &atributos, banderas) < 0)
    return std::unexpected(fmt::format("pa_stream_connect_record: {}", pa_strerror(pa_context_errno(ctx_))));
  // Stops on success or failure, whichever comes first, or at the deadline. The wait releases the
  // lock and the mirror may change meanwhile, so `n` must not be used after it; the source name,
  // format and map were copied before.
  esperar([&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(flujo)) || pa_stream_get_state(flujo) == PA_STREAM_READY; });
  if (pa_stream_get_state(flujo) != PA_STREAM_READY) {
    // A time-out leaves the stream still connecting and the context without an error, so code 0 is
    // told as no answer.
    const int e = pa_context_errno(ctx_);
    return std::unexpected(fmt::format("pa_stream_connect_record: {}", e ? pa_strerror(e) : "no contesta"));
  }
  return captacion;
}

// Gives one entry per playing stream, not per process: a process with two streams appears twice. A
// stream whose process is unknown counts as 0, so the caller still learns that something plays.
std::vector<std::int32_t> Pulse::que_suena(const std::string& salida) {
  std::vector<std::int32_t> pids;
  if (!bucle_) return pids;
  Cerrojo c(*bucle_);
  esperar_la_conexion();
  const std::uint32_t indice = indice_de(salida);
  if (indice == PA_INVALID_INDEX) return pids;
  for (const auto& [i, f] : flujos_) {
    if (f.salida != indice || f.pausado || excluido(f)) continue;
    pids.push_back(pid_del_flujo(f).value_or(0));
  }
  return pids;
}

// Hands the notices over and empties the list, so each text is delivered once.
std::vector<std::string> Pulse::limites() {
  if (!bucle_) return {};
  Cerrojo c(*bucle_);
  esperar_la_conexion();
  return std::exchange(limites_, {});
}

// Called from `abrir` with the lock held, after it has found the device; that is why `n` is used
// without a null test. The capture registers itself in `por_flujos_` when built and removes itself
// when destroyed, so a failed `empezar` leaves no trace.
std::expected<std::unique_ptr<Captacion>, std::string> Pulse::abrir_por_flujos(const std::string& id,
                                                                                double frecuencia,
                                                                                Contexto& contexto) {
  const Nodo* n = buscar(Sentido::Salida, id);
  if (n->fuente_monitor.empty()) return std::unexpected("no tiene monitor");
  pa_sample_spec formato{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(frecuencia), n->formato.channels};
  pa_channel_map mapa = n->mapa;
  if (!pa_channel_map_compatible(&mapa, &formato))
    pa_channel_map_init_extend(&mapa, formato.channels, PA_CHANNEL_MAP_DEFAULT);
  auto captacion = std::make_unique<CaptacionPorFlujos>(*this, id, indice_de(id), n->fuente_monitor, formato, mapa,
                                                       contexto);
  if (!captacion->empezar())
    return std::unexpected(fmt::format("pa_stream_connect_record: {}", pa_strerror(pa_context_errno(ctx_))));
  return captacion;
}

// An index identifies one appearance of a device, while a name can come back with another index.
// The per-stream capture compares the two to notice that its output was replaced. PA_INVALID_INDEX
// means no connection or no such name.
std::uint32_t Pulse::indice_de(const std::string& salida) const {
  if (!listo()) return PA_INVALID_INDEX;
  for (const auto& [i, n] : salidas_)
    if (n.nombre == salida) return i;
  return PA_INVALID_INDEX;
}

// Through PipeWire's PulseAudio server, a client speaking the PulseAudio protocol has the
// server's own process at the other end of its PipeWire socket, as ours does: that id names the
// server, not the application, and only a different one is the application's.
std::optional<std::int32_t> Pulse::del_socket(const Cliente& c) const {
  // The id is used only when our own client's is known and differs. If ours shows 900, a client
  // showing 900 gives nothing and one showing 4100 gives 4100. When our own entry is not in the
  // mirror there is nothing to compare with, so the result is absent.
  if (!pipewire_ || !c.del_socket) return std::nullopt;
  const auto propio = clientes_.find(propio_);
  if (propio == clientes_.end() || !propio->second.del_socket || *propio->second.del_socket == *c.del_socket)
    return std::nullopt;
  return c.del_socket;
}

std::optional<std::int32_t> Pulse::pid_del_flujo(const Flujo& f) const {
  const auto c = clientes_.find(f.cliente);
  if (c != clientes_.end())
    if (auto pid = del_socket(c->second)) return pid;
  if (f.pid) return f.pid;
  return c == clientes_.end() ? std::nullopt : c->second.declarado;
}

// Keeps the excluded ids that still name the same process, by comparing start times. One whose
// start could not be read at the opening is left out, since its identity cannot be confirmed.
std::vector<std::int32_t> Pulse::excluidos_vivos() const {
  std::vector<std::int32_t> r;
  for (const auto& e : excluidos_)
    if (e.inicio && inicio(e.pid) == e.inicio) r.push_back(e.pid);
  return r;
}

// Judges a stream in steps: a module's stream without a client, then one without a process id,
// both answered with false and a notice; then a kept verdict; then a process that cannot be seen;
// and last the walk up its ancestors. Reading the answer may therefore add to `limites_` and wake
// the capture loops.
bool Pulse::excluido(const Flujo& f) {
  if (f.cliente == PA_INVALID_INDEX && f.modulo != PA_INVALID_INDEX) {
    limite(dicho_filtro_, "un filtro o ecualizador entre las apps y la salida oculta sus flujos: "
                          "lo que suena a través de él no se puede excluir");
    return false;
  }
  const auto pid = pid_del_flujo(f);
  if (!pid) {
    limite(dicho_sin_pid_, fmt::format("un flujo de «{}» no dice de qué proceso es: no se puede excluir", f.nombre));
    return false;
  }
  // The walk is kept while the same process has the id: a later one with it is walked afresh.
  const auto empezo = inicio(*pid);
  // Both the id and the start time must match. If 4100 was judged and ended, a new 4100 has
  // another start time and is walked again, replacing the old entry.
  if (auto l = linajes_.find(*pid); l != linajes_.end() && l->second.inicio == empezo) return l->second.excluido;
  const auto vivos = excluidos_vivos();
  if (std::ranges::find(vivos, *pid) == vivos.end() && !padre(*pid)) {
    // Walked again at each look, until it shows or its stream goes.
    const auto ahora = std::chrono::steady_clock::now();
    if (sin_ver_.size() >= kLinajesMaximos) sin_ver_.clear();
    // The first look only records the time, and later looks leave it unchanged. With looks at 0,
    // 0.4 and 1.2 seconds, only the third passes the one-second mark and leaves a notice. The
    // false answer is not stored in `linajes_`, so the process is tried again at the next look.
    const auto [visto, nuevo] = sin_ver_.try_emplace(*pid, ahora);
    if (!nuevo && ahora - visto->second >= kFueraDeVista)
      limite(dicho_sandbox_, fmt::format("el proceso {} de «{}» no se ve desde aquí (¿en un sandbox?): "
                                         "puede que no se excluya", *pid, f.nombre));
    return false;
  }
  const bool e = fuentes::excluido(*pid, vivos, padre);
  // Emptying the map costs only repeated walks, because a verdict can be worked out again.
  if (linajes_.size() >= kLinajesMaximos) linajes_.clear();
  linajes_[*pid] = {empezo, e};
  return e;
}

// The loop goes on after a match, so every stream on this output passes through `excluido` and
// gets its notice if it needs one.
bool Pulse::alguno_excluido(std::uint32_t salida) {
  if (salida == PA_INVALID_INDEX) return false;
  bool alguno = false;
  for (const auto& [i, f] : flujos_)
    if (f.salida == salida && excluido(f)) alguno = true;
  return alguno;
}

// Each comparison adds 0 or 1: five streams on the output, two of them excluded, give 3.
std::size_t Pulse::por_seguir(std::uint32_t salida) {
  std::size_t n = 0;
  for (const auto& [i, f] : flujos_) n += f.salida == salida && !excluido(f);
  return n;
}

// With an excluded stream present, 32 others are still recorded one by one, and 33 turn to the
// whole output. With none excluded the answer is false without a notice, since the whole monitor
// is then exact.
bool Pulse::grabar_por_flujos(std::uint32_t salida) {
  if (!alguno_excluido(salida)) return false;
  if (por_seguir(salida) <= kMaximoDeFlujos) return true;
  limite(dicho_demasiados_, fmt::format("más de {} flujos a la vez: se graba la salida entera, "
                                        "con lo que suene del proceso excluido", kMaximoDeFlujos));
  return false;
}

// `dicho` belongs to one kind of notice and keeps it from being repeated at every look at the
// streams. The announcement wakes the capture loops so that they can collect the text.
void Pulse::limite(bool& dicho, std::string texto) {
  if (dicho) return;
  dicho = true;
  limites_.push_back(std::move(texto));
  anunciar();
}

// A device without channels cannot be recorded. A monitor source is refused as an input because it
// carries what an output plays.
bool Pulse::capturable(Sentido s, const Nodo& n) {
  return n.formato.channels > 0 && (s == Sentido::Salida || !n.monitor);
}

// The pointer leads into the mirror, where a callback may erase or overwrite the entry. Use it
// only with the lock held, and not across a wait, which releases the lock.
const Nodo* Pulse::buscar(Sentido s, const std::string& id) const {
  if (!listo()) return nullptr;
  for (const auto& [indice, n] : nodos(s))
    if (n.nombre == id) return &n;
  return nullptr;
}

// A null operation was never sent and will not call back, so counting it would keep the waits from
// finishing. Counting after sending is fine because callbacks need the lock, held here. Releasing
// our reference does not cancel the request.
void Pulse::pedir(pa_operation* op) {
  if (!op) return;
  ++pendientes_;
  pa_operation_unref(op);
}

// Must run exactly once for each request counted by `pedir`; the waits on `pendientes_` depend on
// it.
void Pulse::hecho() {
  --pendientes_;
  bucle_->avisar();
}

bool Pulse::conectar() {
  // Its waits release the lock: the other users wait for the outcome (`esperar_la_conexion`)
  // instead of reading a mirror still being filled, or connecting again over it.
  conectando_ = true;
  const bool hecha = conectar_ya();
  conectando_ = false;
  bucle_->avisar();
  return hecha;
}

void Pulse::esperar_la_conexion() {
  esperar([&] { return !conectando_; });
}

// Builds a context, waits for it to be ready, then subscribes and asks for the whole state. It
// succeeds only when every counted answer has arrived; any failure after the context exists goes
// through `desconectar`, so no half-filled mirror is left behind.
bool Pulse::conectar_ya() {
  desconectar();
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "kesp-captura");
  ctx_ = pa_context_new_with_proplist(bucle_->api(), "kesp-captura", props);
  pa_proplist_free(props);
  if (!ctx_) return false;
  // Set before connecting, because it is this callback that wakes the wait below when the state
  // changes.
  pa_context_set_state_callback(ctx_, al_estado, this);
  // With NOAUTOSPAWN, libpulse does not start a sound server when none is running; the attempt
  // just fails.
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    desconectar();
    return false;
  }
  esperar([&] {
    const auto s = pa_context_get_state(ctx_);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!listo()) {
    desconectar();
    return false;
  }
  propio_ = pa_context_get_index(ctx_);
  pa_context_set_subscribe_callback(ctx_, al_suceso, this);
  const auto mascara = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER |
      PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_CLIENT);
  // Subscribing goes before the lists, so a device or stream that appears while they are being
  // answered still raises an event.
  pedir(pa_context_subscribe(ctx_, mascara, [](pa_context*, int, void* u) { static_cast<Pulse*>(u)->hecho(); }, this));
  pedir(pa_context_get_server_info(ctx_, al_servidor, this));
  pedir(pa_context_get_sink_info_list(ctx_, al_salida, this));
  pedir(pa_context_get_source_info_list(ctx_, al_fuente, this));
  pedir(pa_context_get_client_info_list(ctx_, al_cliente, this));
  pedir(pa_context_get_sink_input_info_list(ctx_, al_entrada, this));
  // The six requests take the count to 6 and their answers bring it back to 0. The last test is
  // needed because losing the connection ends the wait as well.
  if (!esperar([&] { return pendientes_ == 0 || !listo(); }) || !listo()) {
    desconectar();
    return false;
  }
  alguna_vez_ = true;
  sorda_ = false;
  return true;
}

// Returns the connection and its mirror to their empty state; with no context it only clears. The
// exclusion, `alguna_vez_` and `sorda_` survive it, as they describe more than one connection.
void Pulse::desconectar() {
  if (ctx_) {
    // The callbacks go first, otherwise disconnecting would call `al_estado` and announce a loss
    // that we caused ourselves.
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);  // pending requests are cancelled without calling back
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }
  fuentes_.clear();
  salidas_.clear();
  flujos_.clear();
  clientes_.clear();
  propio_ = PA_INVALID_INDEX;
  pipewire_ = false;
  pred_fuente_.clear();
  pred_salida_.clear();
  // Cancelled requests will not reach `hecho`, so their count has to be reset by hand.
  pendientes_ = 0;
}

std::uint64_t Pulse::anuncios() {
  Cerrojo c(*bucle_);
  return anuncios_;
}

// The caller takes `visto` from `anuncios` before looking at the devices. If it read 7 and a
// change during its look made the counter 8, this returns at once instead of sleeping through the
// change. It needs a running loop, as `anuncia` tells.
void Pulse::esperar_anuncio(std::uint64_t visto, std::chrono::milliseconds d) {
  const auto limite = std::chrono::steady_clock::now() + d;
  Cerrojo c(*bucle_);
  while (anuncios_ == visto)
    if (anuncio_.wait_until(*bucle_, limite) == std::cv_status::timeout) return;
}

void Pulse::despertar() {
  if (!bucle_) return;
  Cerrojo c(*bucle_);
  anunciar();
}

void Pulse::anunciar() {
  ++anuncios_;
  anuncio_.notify_all();
}

void Pulse::al_estado(pa_context* c, void* u) {
  auto* p = static_cast<Pulse*>(u);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) p->anunciar();  // the server went away
  p->bucle_->avisar();
}

// A removal is applied at once, as there is nothing left to ask about. For a new or changed item
// the event carries only an index, so its details are requested and the mirror keeps the old entry
// until they arrive.
void Pulse::al_suceso(pa_context* c, pa_subscription_event_type_t t, std::uint32_t indice, void* u) {
  auto* p = static_cast<Pulse*>(u);
  const auto facilidad = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool quitado = (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  switch (facilidad) {
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (quitado) {
        p->salidas_.erase(indice);
        p->anunciar();
      } else {
        p->pedir(pa_context_get_sink_info_by_index(c, indice, al_salida, p));
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      if (quitado) {
        p->fuentes_.erase(indice);
        p->anunciar();
      } else {
        p->pedir(pa_context_get_source_info_by_index(c, indice, al_fuente, p));
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SERVER: p->pedir(pa_context_get_server_info(c, al_servidor, p)); break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      if (quitado) {
        p->flujos_.erase(indice);
        p->sincronizar();
      } else {
        p->pedir(pa_context_get_sink_input_info(c, indice, al_entrada, p));
      }
      break;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      if (quitado) p->clientes_.erase(indice);
      else p->pedir(pa_context_get_client_info(c, indice, al_cliente, p));
      break;
    default: break;
  }
  p->bucle_->avisar();
}

// A failed request arrives with a null `i`: the old values stay, but it still counts as answered
// so that no wait hangs on it.
void Pulse::al_servidor(pa_context*, const pa_server_info* i, void* u) {
  auto* p = static_cast<Pulse*>(u);
  if (i) {
    p->pred_salida_ = texto(i->default_sink_name);
    p->pred_fuente_ = texto(i->default_source_name);
    // "PulseAudio (on PipeWire 0.3.65)"
    p->pipewire_ = texto(i->server_name).find("PipeWire") != std::string::npos;
    p->anunciar();
  }
  p->hecho();
}

void Pulse::al_salida(pa_context*, const pa_sink_info* i, int eol, void* u) {
  auto* p = static_cast<Pulse*>(u);
  // A list calls back once per item and once more to end it, or with a negative value on error,
  // and `i` is not to be read then. Three sinks make four calls but lower the count once.
  if (eol != 0) return p->hecho();
  Nodo n{texto(i->name), texto(i->description), i->sample_spec, i->channel_map, false,
         texto(i->monitor_source_name), std::nullopt};
  if (i->active_port) n.altavoces = altavoces_de_puerto(tipo_de(i->active_port->type), texto(i->active_port->name));
  p->salidas_[i->index] = std::move(n);
  p->anunciar();
}

void Pulse::al_entrada(pa_context*, const pa_sink_input_info* i, int eol, void* u) {
  auto* p = static_cast<Pulse*>(u);
  if (eol != 0) return p->hecho();
  const char* app = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_NAME);
  // The stream's own process id is kept apart from its client's, so `pid_del_flujo` can choose
  // between them later. A stream without an application name is shown by its own title.
  p->flujos_[i->index] = Flujo{i->sink, i->client, i->owner_module, pid_de(i->proplist),
                               app ? app : texto(i->name), i->corked != 0};
  p->sincronizar();
}

void Pulse::al_cliente(pa_context*, const pa_client_info* i, int eol, void* u) {
  auto* p = static_cast<Pulse*>(u);
  if (eol != 0) return p->hecho();
  p->clientes_[i->index] = Cliente{pid_de(i->proplist), pid_de(i->proplist, "pipewire.sec.pid")};
  // A client's ids can change which streams count as excluded, so the per-stream capture looks at
  // them again even though no stream changed.
  p->sincronizar();
}

void Pulse::al_fuente(pa_context*, const pa_source_info* i, int eol, void* u) {
  auto* p = static_cast<Pulse*>(u);
  if (eol != 0) return p->hecho();
  // A source that mirrors an output is marked as a monitor, and `capturable` relies on that mark
  // to keep it out of the inputs.
  p->fuentes_[i->index] = Nodo{texto(i->name), texto(i->description), i->sample_spec, i->channel_map,
                               i->monitor_of_sink != PA_INVALID_INDEX, "", std::nullopt};
  p->anunciar();
}

// The output's streams changed: the capture may have to be made another way (`rehacer`).
void Pulse::sincronizar() {
  // The lanes are brought up to date before the announcement, which then leads the capture loop to
  // check whether this way of recording still fits.
  if (por_flujos_) por_flujos_->sincronizar();
  anunciar();
}

}  // namespace fuentes::captura::pulse
