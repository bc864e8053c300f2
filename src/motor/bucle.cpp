#include "motor/bucle.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>

#include "comun/numeros.h"
#include "comun/utf8.h"
#include "energia/reposo.h"
#include "motor/relanzar.h"

namespace motor {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr auto kTrama = 20ms;
// Frames produced per wake-up while the inputs keep up: the inputs buffer far more than this,
// nothing outside waits on a frame (a message still wakes the loop at once), and a laptop's core
// stays in deep idle between five frames rather than between each.
constexpr std::uint64_t kTramasPorVuelta = 5;
constexpr std::uint64_t kAtrasoMaximo = 50;       // frames produced back to back
constexpr std::uint64_t kRecuperablesMaximos = 245;
// Beyond the frames produced back to back, lateness says nothing about what arrived on time.
constexpr std::chrono::microseconds kTardeMaximo = kTrama * kAtrasoMaximo;
constexpr auto kPaciencia = 500ms;
constexpr std::int64_t kSaltoDeReloj = 2000;      // ms asleep without notice that count as a sleep
constexpr std::uint64_t kLargaInterrupcionMs = 120000;
constexpr auto kCada100ms = 100ms;
constexpr auto kCada5s = 5s;
constexpr auto kRelanzarTras = 15s;
constexpr auto kVentanaRelanzar = 600s;
constexpr std::size_t kRelanzamientosMaximos = 3;
constexpr std::uint64_t kSegundosMaximos = 1'000'000'000;  // beyond any run; keeps arithmetic exact
// What one turn serves at most before it produces the frames due: a connection that floods
// commands would otherwise keep the engine answering instead of recording. The rest waits for
// the next turn, which comes at once.
constexpr std::size_t kMensajesPorVuelta = 64;
constexpr auto kTiempoDeMensajes = 5ms;

std::uint64_t periodos(Instante origen, Instante ahora) { return ms_entre(origen, ahora) / 20; }

struct Bucle {
  Bucle(Motor& m, control::Receptor& buzon, const Opciones& opciones) : m(m), buzon(buzon), opciones(opciones) {}

  Motor& m;
  control::Receptor& buzon;
  const Opciones& opciones;

  Instante origen;
  std::uint64_t producidas = 0;
  bool esperar = false;
  std::optional<Instante> espera_desde;
  // Samples each input (microphone, computer audio) had received when production was last up to
  // date: after a stall, what arrived since tells whether a source is still delivering its debt.
  std::array<std::uint64_t, 2> llegadas_al_dia{};
  // Where the input counts stood at the start of the current window of a catch-up wait.
  struct Vistazo {
    Instante t;
    std::array<std::uint64_t, 2> llegadas;
  };
  std::optional<Vistazo> vistazo;
  std::uint64_t marca_pared = 0;
  Instante marca_mono;
  std::optional<std::uint64_t> marca_dormido;
  bool despertado = false;
  Instante cada_100ms, cada_5s;
  std::optional<Instante> huerfana_desde;
  std::optional<Instante> relanzar_desde;
  std::deque<Instante> relanzamientos;
  std::uint64_t suspension_fallida = 60;
  bool huerfana = false;

  Instante ahora() { return m.reloj->ahora(); }

  void reiniciar_reloj(Instante t) {
    origen = t;
    producidas = 0;
    marca_pared = m.reloj->pared_ms();
    marca_mono = t;
    marca_dormido = m.reloj->dormido_ms();
    espera_desde.reset();
    esperar = false;
    marcar_al_dia();
  }

  // A primed channel whose input still carries the stream it was primed on, capturing.
  static bool en_marcha(const mezclador::Canal& c) {
    return c.al_dia() && c.entrada->estado.load(std::memory_order_relaxed) == mezclador::kCapturando;
  }

  // The input has a primed, current channel, is capturing, and cannot give the next frame.
  bool tarde(const mezclador::Canal& c) const {
    return en_marcha(c) && (!c.remuestreador || c.entrada->pendientes() < c.necesita());
  }

  // --- messages -------------------------------------------------------------------------------

  void atender(control::Mensaje& mensaje) {
    std::visit([this](auto& v) { atender(v); }, mensaje);
  }
  void atender(const control::Orden& o) { m.atender(o); }
  void atender(const control::Conectada&) {
    huerfana_desde.reset();
    relanzar_desde.reset();
  }
  void atender(const control::Desconectada& d) {
    if (m.control.cuantas() > 0) return;
    huerfana_desde = ahora();
    if (!d.adios) {
      m.anotar("la carcasa se fue sin despedirse");
      relanzar_desde = ahora();
    }
  }
  void atender(control::Energia& e) {
    std::visit([this](auto& aviso) { avisar(aviso); }, e.aviso);
  }

  void avisar(control::Suspende& s) {
    if (!m.suspendido) {
      m.anotar("el equipo se suspende: se sella");
      if (auto r = m.sellar_trozo(); !r) m.anotar(fmt::format("sellar al suspender: {}", r.error()));
      m.escritor.diario.ultima_senal_ms = m.reloj->pared_ms();
      (void)m.guardar();
      m.fuente_micro->parar();
      m.fuente_sistema->parar();
      m.suspendido = Suspendido{m.reloj->pared_ms(), ahora()};
    }
    s.acuse.acusar();
    despertado = true;
  }
  void avisar(control::Despierta&) {
    if (!m.suspendido) return;
    const std::uint64_t pared = m.reloj->pared_ms();
    const std::uint64_t ms = pared > m.suspendido->pared_ms ? pared - m.suspendido->pared_ms : 0;
    m.suspendido.reset();
    m.despertar(ms);
    despertado = true;
  }
  void avisar(const control::Nota& n) { m.anotar(n.texto); }
  void avisar(control::Termina& t) {
    if (t.senal == SIGINT) m.anotar("Ctrl-C (SIGINT): se sella");
    else if (t.senal == SIGHUP) m.anotar("se cerró el terminal (SIGHUP): se sella");
    else m.anotar("fin de la sesión del sistema: se sella");
    if (auto r = m.sellar_trozo(); !r) m.anotar(fmt::format("sellar al apagar: {}", r.error()));
    m.escritor.diario.ultima_senal_ms = m.reloj->pared_ms();
    (void)m.guardar();
    t.acuse.acusar();
  }

  // --- sleep that never came ------------------------------------------------------------------

  void probar_suspension_fallida() {
    const std::uint64_t pared = m.reloj->pared_ms();
    const std::uint64_t avance = pared > m.suspendido->pared_ms ? pared - m.suspendido->pared_ms : 0;
    if (ms_entre(m.suspendido->desde, ahora()) < suspension_fallida * 1000) return;
    if (avance >= suspension_fallida * 1000 + 2000) return;  // it did sleep: wait for the wake-up
    m.suspendido.reset();
    m.anotar("la suspensión no llegó a pasar");
    m.despertar(avance);
    despertado = true;
  }

  // --- production -----------------------------------------------------------------------------

  void producir_debidas(std::uint64_t debidas) {
    for (; producidas < debidas; ++producidas) {
      const bool micro = tarde(m.canal_micro);
      const bool sistema = m.sistema_activo && tarde(m.canal_sistema);
      if (!micro && !sistema) {
        espera_desde.reset();
      } else {
        if (!espera_desde) espera_desde = ahora();
        if (ahora() - *espera_desde < kPaciencia) {
          esperar = true;  // the late samples may still come
          return;
        }
        m.espera_agotada(micro, sistema, *espera_desde);
      }
      // Only the newest due frame may trim: the frames due before it need what is buffered.
      const Instante vence = origen + kTrama * static_cast<std::int64_t>(producidas + 1);
      const auto tarde = std::chrono::duration_cast<std::chrono::microseconds>(ahora() - vence);
      m.producir(producidas + 1 >= debidas, std::clamp(tarde, std::chrono::microseconds(0), kTardeMaximo), vence);
      if (m.fin) {
        ++producidas;
        return;
      }
    }
    esperar = false;
    marcar_al_dia();
  }

  std::array<std::uint64_t, 2> llegadas() const {
    return {m.canal_micro.entrada->empujadas.load(std::memory_order_relaxed),
            m.canal_sistema.entrada->empujadas.load(std::memory_order_relaxed)};
  }

  void marcar_al_dia() {
    llegadas_al_dia = llegadas();
    vistazo.reset();
  }

  // After a stall, every running input has its backlog in: it delivered what the stall owed it
  // (a source that catches up in one go), or it went back to the pace of real time for a window
  // (a server that kept less than the whole stall). Until then the ring may still hold the
  // stall's oldest audio, and recovering from it would leave the rest as a lasting backlog.
  bool backlog_entregado(std::uint64_t atraso) {
    constexpr std::uint64_t kVentanaMs = 50;
    constexpr std::uint64_t kHolguraMs = 100;  // a delivery period or two of lag
    const Instante t = ahora();
    const auto ahora_llegadas = llegadas();
    if (!vistazo) vistazo = Vistazo{t, ahora_llegadas};
    const std::uint64_t ventana_ms = ms_entre(vistazo->t, t);
    bool entregado = true;
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& c = i == 0 ? m.canal_micro : m.canal_sistema;
      if ((i == 1 && !m.sistema_activo) || !en_marcha(c) || c.frecuencia == 0) continue;
      const std::uint64_t llegado = ahora_llegadas[i] - llegadas_al_dia[i];
      if (llegado + kHolguraMs * c.frecuencia / 1000 >= atraso * 20 * c.frecuencia / 1000) continue;
      const std::uint64_t crecido = ahora_llegadas[i] - vistazo->llegadas[i];
      const bool a_su_paso = ventana_ms >= kVentanaMs && crecido > 0 &&
                             crecido <= (ventana_ms + kHolguraMs) * c.frecuencia / 1000;
      if (!a_su_paso) entregado = false;
    }
    if (ventana_ms >= kVentanaMs) vistazo = Vistazo{t, ahora_llegadas};
    return entregado;
  }

  // After a stall of the whole loop: keep what the input still holds, record the rest as a gap.
  void ponerse_al_dia(std::uint64_t debidas, std::uint64_t atraso) {
    const auto& c = m.canal_micro;
    const bool vivo = en_marcha(c);
    const std::uint64_t hay = vivo ? c.tramas_pendientes() : 0;
    const bool corto = vivo && hay < std::min(atraso, kRecuperablesMaximos);
    if (!backlog_entregado(atraso) || corto) {
      if (!espera_desde) espera_desde = ahora();
      if (ahora() - *espera_desde < kPaciencia) {
        esperar = true;  // the late samples may still come
        return;
      }
      if (corto) m.espera_agotada(tarde(c), false, *espera_desde);
    }
    espera_desde.reset();
    // The newest 4.9 s at most: the rest of the ring is the reserve the steering keeps, and taking it
    // would leave the frames after the stall short by that much, as a hole the journal never names.
    const std::uint64_t recuperables = std::min({atraso, hay, kRecuperablesMaximos});
    const std::uint64_t perdido_ms = (atraso - recuperables) * 20;
    if (perdido_ms > 0 && m.escritor.diario.estado == diario::Estado::Recording) m.hueco(perdido_ms, "paron");
    m.producir_lo_retenido(recuperables);
    if (atraso * 20 > kLargaInterrupcionMs) m.tras_dormir(atraso * 20);
    producidas = debidas;
    esperar = false;
    marcar_al_dia();
  }

  // --- sleep without notice ------------------------------------------------------------------

  // Ms the machine slept since the last mark: the growth of the system's sleep counter where it
  // keeps one, else how far the wall clock ran ahead of the monotonic clock.
  std::int64_t dormido_desde_la_marca() {
    const auto dormido = m.reloj->dormido_ms();
    if (dormido && marca_dormido)
      return *dormido > *marca_dormido ? static_cast<std::int64_t>(*dormido - *marca_dormido) : 0;
    const auto avance_pared = static_cast<std::int64_t>(m.reloj->pared_ms()) - static_cast<std::int64_t>(marca_pared);
    const auto avance_mono = static_cast<std::int64_t>(ms_entre(marca_mono, ahora()));
    return avance_pared - avance_mono;
  }

  // --- periodic tasks -------------------------------------------------------------------------

  void cada_cien_ms() {
    m.recoger_sucesos();
    m.informar_esperas();
    if (m.medida) {
      comun::Json datos = {{"dbfs", m.medida->dbfs},
                           {"microDbfs", m.medida->micro_dbfs},
                           {"cero", m.medida->cero},
                           {"microVacio", m.medida->micro_vacio},
                           {"microSilenciado", m.micro_silenciado},
                           {"capturadoMs", m.capturado_ms()}};
      if (m.sistema_activo) datos["sistemaDbfs"] = m.medida->sistema_dbfs;
      m.medida.reset();
      m.emitir("medida", std::move(datos));
    }
    const std::array<std::string, 2> estados = {
        std::string(nombre_de_estado(m.fuente_micro->entrada()->estado.load(std::memory_order_relaxed))),
        std::string(nombre_de_estado(m.fuente_sistema->entrada()->estado.load(std::memory_order_relaxed)))};
    if (estados != m.estados_emitidos) {
      m.estados_emitidos = estados;
      m.emitir("estado", m.estado_json());
    }
  }

  void cada_cinco_s() {
    m.escritor.diario.ultima_senal_ms = m.reloj->pared_ms();
    (void)m.guardar();
  }

  void vigilar_carcasa() {
    const Instante t = ahora();
    if (relanzar_desde && t - *relanzar_desde >= kRelanzarTras && !opciones.relanzar.empty()) {
      while (!relanzamientos.empty() && t - relanzamientos.front() >= kVentanaRelanzar) relanzamientos.pop_front();
      if (relanzamientos.size() < kRelanzamientosMaximos) {
        relanzamientos.push_back(t);
        const bool ok = relanzar(opciones.relanzar);
        m.anotar(fmt::format("relanza la carcasa: {}", ok));
      }
      relanzar_desde.reset();  // one attempt per departure
    }
    const std::uint64_t tras_s = std::min<std::uint64_t>(static_cast<std::uint64_t>(opciones.huerfana_tras.count()),
                                                         kSegundosMaximos);
    if (huerfana_desde && ms_entre(*huerfana_desde, t) >= tras_s * 1000) {
      m.anotar("nadie se reenganchó: huérfana");
      // Everything sealed, as "parar" asks: a chunk put back by a failed journal save is still open.
      if (m.sellar_trozo() && !m.escritor.trozo) {
        huerfana = true;
        return;
      }
      huerfana_desde = t;  // try again after another wait
    }
  }

  // --- the loop -------------------------------------------------------------------------------

  // A periodic task is due: its schedule moves by whole periods, so that a wake-up a little early
  // or late against the last one neither skips a turn nor drifts; after a long wait it starts over.
  bool toca(Instante& ultima, std::chrono::milliseconds periodo) {
    const Instante t = ahora();
    if (t - ultima < periodo) return false;
    ultima += periodo;
    if (t - ultima >= periodo) ultima = t;
    return true;
  }

  bool terminado() const { return m.fin.has_value() || huerfana; }

  // The next wake-up, in frame periods since `origen`: the next whole batch. An input that is
  // short is waited for at the same pace: a server that delivers every 100 ms or so is there by
  // then, where looking every period would wake the loop several times per delivery.
  std::uint64_t proximo_periodo() {
    const std::uint64_t hecho = esperar ? periodos(origen, ahora()) : producidas;
    return (hecho / kTramasPorVuelta + 1) * kTramasPorVuelta;
  }

  // The frames due before a message takes effect: a pause or a mark lands where it was asked,
  // not up to a batch earlier.
  void producir_lo_debido() {
    if (m.suspendido) return;
    const std::uint64_t debidas = periodos(origen, ahora());
    if (debidas > producidas && debidas - producidas <= kAtrasoMaximo) producir_debidas(debidas);
  }

  void vuelta() {
    despertado = false;
    const std::uint64_t n = proximo_periodo();
    if (auto mensaje = m.reloj->esperar(buzon, origen + kTrama * static_cast<std::int64_t>(n))) {
      producir_lo_debido();
      if (m.fin) return;
      const Instante desde = ahora();
      atender(*mensaje);
      for (std::size_t servidos = 1; !m.fin && servidos < kMensajesPorVuelta && ahora() - desde < kTiempoDeMensajes;
           ++servidos) {
        auto otro = buzon.tomar();
        if (!otro) break;
        atender(*otro);
      }
    }
    if (m.fin) return;

    if (m.suspendido) probar_suspension_fallida();
    if (m.suspendido || despertado) reiniciar_reloj(ahora());
    if (m.suspendido) return;

    const std::uint64_t debidas = periodos(origen, ahora());
    const std::uint64_t atraso = debidas > producidas ? debidas - producidas : 0;
    if (atraso <= kAtrasoMaximo) producir_debidas(debidas);
    else ponerse_al_dia(debidas, atraso);
    if (m.fin) return;

    if (const std::int64_t dormido = dormido_desde_la_marca(); dormido > kSaltoDeReloj) {
      m.despertar(static_cast<std::uint64_t>(dormido));
      origen = ahora();
      producidas = 0;
    }
    marca_pared = m.reloj->pared_ms();
    marca_mono = ahora();
    marca_dormido = m.reloj->dormido_ms();

    if (toca(cada_100ms, kCada100ms)) cada_cien_ms();
    if (toca(cada_5s, kCada5s)) cada_cinco_s();
    vigilar_carcasa();
  }

  int correr() {
    energia::so::impedir_reposo(true);
    const Instante t = ahora();
    reiniciar_reloj(t);
    cada_100ms = cada_5s = t;
    huerfana_desde = t;  // a shell that never connects also leads to the orphan timeout
    const char* valor = std::getenv("KESPKESP_SUSPENSION_FALLIDA_S");
    suspension_fallida = std::min(suspension_fallida_s(valor), kSegundosMaximos);

    while (!terminado()) vuelta();

    int estado = m.fin.value_or(0);
    if (huerfana && !m.fin) {
      m.escritor.diario.estado = diario::Estado::Sealed;
      m.escritor.diario.huerfana = true;
      (void)m.guardar();
      estado = 0;
    }
    energia::so::impedir_reposo(false);
    return estado;
  }
};

}  // namespace

std::uint64_t suspension_fallida_s(const char* valor) {
  if (!valor || !comun::utf8_valido(valor)) return 60;
  return comun::leer_natural(valor).value_or(60);
}

int bucle(Motor& motor, control::Receptor& buzon, const Opciones& opciones) {
  return Bucle(motor, buzon, opciones).correr();
}

}  // namespace motor
