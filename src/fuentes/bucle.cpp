#include "fuentes/bucle.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace fuentes::captura {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Where the system announces nothing (a stop or a new choice is announced as well), how often a
// wait looks at the stop flag and the choices, and how often the watch looks at the device.
constexpr auto kPaso = 20ms;
constexpr auto kVigilia = 200ms;
// Where it announces: the watch sleeps until a device could have been silent too long, and while
// a silent device's outage lasts, wakes this often to hear that it delivers again.
constexpr auto kVigiliaDeLaMudez = 1000ms;
// A watch woken this much later than it asked to be: the process was stopped (a debugger, a
// job control stop) or the machine slept, and no device is judged over time it did not see pass.
constexpr auto kDespertarTardio = 500ms;
constexpr auto kTransitorio = 500ms;  // wait after a failure that may pass
constexpr auto kPermanente = 2000ms;  // wait after a failure that will not pass by itself
// How long a capture may deliver no frames before it is opened again, by the number of times
// it was already reopened in this outage without delivering: a device that another program took
// or that is suspended delivers nothing for minutes, and reopening it every 2 s only fills the
// log. It stays open meanwhile, so a device that resumes is heard at once.
milliseconds umbral_de_mudez(std::uint64_t reaperturas) {
  constexpr milliseconds kMudez[] = {2000ms, 5000ms, 30'000ms, 120'000ms};
  return kMudez[std::min<std::uint64_t>(reaperturas, std::size(kMudez) - 1)];
}
// A fresh opening may deliver its first frames this long after it opened before its silence
// counts: a server finishes the block it is rendering for an output before a new stream joins its
// monitor, up to 2 s on PulseAudio (measured 1.9 s), against a first threshold of 2 s.
constexpr auto kArranque = 1000ms;
// After a device was lost, finding none is taken as a moment between two devices (a headset
// switching profile brings its new device 1–3 s later) rather than as a lasting absence.
constexpr auto kTrasUnaPerdida = std::chrono::seconds(10);
constexpr double kFrecuenciaMinima = 8000, kFrecuenciaMaxima = 384000;
constexpr auto kEntreAvisosDeSilencio = std::chrono::seconds(60);

// How long the computer audio's capture may stay silent while others play, by the number of
// times it was already rebuilt for that: a capture that never sounds is not rebuilt every 5 s.
double umbral_de_silencio(std::uint64_t reconstrucciones) {
  return reconstrucciones == 0 ? 5.0 : reconstrucciones == 1 ? 30.0 : 120.0;
}

struct Fallo {
  std::string texto;
  bool permanente = false;
};

// A device opened for capture. Members go in reverse order, so the capture goes before its
// context: the platform may call back into the context until the capture is destroyed.
struct Abierto {
  std::unique_ptr<Contexto> contexto;
  std::unique_ptr<Captacion> captacion;
  std::string id;
  std::string etiqueta;
  double frecuencia = 0;
  bool sigue_predeterminado = false;
};

enum class Salida { Parar, Reabrir };

std::uint32_t redondear(double f) {
  const double r = std::round(f);  // halves away from zero
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(r);
}

class Hilo {
 public:
  Hilo(bool equipo, const std::shared_ptr<mezclador::Entrada>& entrada, Comun& comun, Sonido& sonido, Reloj& reloj)
      : equipo_(equipo),
        sentido_(equipo ? Sentido::Salida : Sentido::Entrada),
        entrada_(entrada),
        comun_(comun),
        sonido_(sonido),
        reloj_(reloj) {}

  void correr() {
    while (!parar()) {
      const std::uint64_t cambios0 = comun_.cambios.load();
      visto_ = sonido_.anuncios();  // what this attempt sees; anything newer ends its wait
      auto abierto = abrir();
      if (!abierto) {
        Fallo f = abierto.error();
        if (f.permanente && memoria_.perdido && reloj_.ahora() - *memoria_.perdido < kTrasUnaPerdida)
          f.permanente = false;
        entrada_->estado.store(f.permanente ? mezclador::kNoDisponible : mezclador::kReconectando);
        nota(f.texto);
        esperar(f.permanente ? kPermanente : kTransitorio, cambios0);
        continue;
      }
      // Silent reopenings of one outage are not logged: the device is named when it delivers.
      if (memoria_.reaperturas_mudas == 0) nota(abierta(*abierto));
      if (vigilar(*abierto, cambios0) == Salida::Parar) return;
    }
  }

 private:
  bool parar() const { return comun_.parar.load(); }
  bool cambio(std::uint64_t cambios0) const { return comun_.cambios.load() != cambios0; }
  bool anunciado() { return sonido_.anuncios() != visto_; }

  static std::string abierta(const Abierto& a) { return fmt::format("{}, {} Hz", a.etiqueta, a.frecuencia); }

  // Sleeps `d`, less when the system announces a change the loop has not seen.
  void dormir(milliseconds d) {
    if (sonido_.anuncia()) sonido_.esperar_anuncio(visto_, d);
    else reloj_.dormir(d);
  }

  // Queues a note after the role's name, unless it repeats the last one.
  void nota(std::string_view texto) {
    std::string t = fmt::format("{}: {}", papel(equipo_), texto);
    if (t == memoria_.ultimo_mensaje) return;
    memoria_.ultimo_mensaje = t;
    comun_.suceso(Nota{std::move(t)});
  }

  // Waits `d`, leaving early on a stop, a new choice or an announced change.
  void esperar(milliseconds d, std::uint64_t cambios0) {
    const auto fin = reloj_.ahora() + d;
    while (!parar() && !cambio(cambios0) && !anunciado()) {
      const auto ahora = reloj_.ahora();
      if (ahora >= fin) return;
      const auto resto = std::chrono::ceil<milliseconds>(fin - ahora);
      dormir(sonido_.anuncia() ? resto : std::min<milliseconds>(kPaso, resto));
    }
  }

  std::expected<Abierto, Fallo> abrir() {
    if (auto f = sonido_.sistema(equipo_)) return std::unexpected(Fallo{f->texto, f->permanente});
    Abierto a;
    if (auto id = elegido(comun_, sonido_, sentido_, equipo_ ? "salida" : "entrada", memoria_.avisado)) {
      a.id = *id;
      const std::string n = nombre(sonido_, sentido_, a.id);
      a.etiqueta = equipo_ ? fmt::format("{} (elegida)", n) : fmt::format("{} (elegido)", n);
    } else {
      const auto p = sonido_.predeterminado(sentido_);
      // Any default output will do; a default input must be one that can be captured.
      if (!p || p->empty() || (!equipo_ && !sonido_.existe(sentido_, *p)))
        return std::unexpected(Fallo{equipo_ ? "no hay ninguna salida" : "no hay ninguno", true});
      a.id = *p;
      a.sigue_predeterminado = true;
      const std::string n = nombre(sonido_, sentido_, a.id);
      a.etiqueta = equipo_ ? fmt::format("todo, con el reloj de {}", n) : n;
    }
    std::optional<std::int32_t> excluir;
    if (equipo_) {
      leer_altavoces(a.id);
      excluir = comun_.excluir_ahora();
    }

    const auto formato = sonido_.formato(sentido_, a.id);
    if (!formato) return no_se_abre(a, formato.error());
    a.frecuencia = *formato;
    if (!(a.frecuencia >= kFrecuenciaMinima && a.frecuencia <= kFrecuenciaMaxima))
      return no_se_abre(a, fmt::format("frecuencia rara ({})", a.frecuencia));
    // A microphone is mixed down channel by channel at its own level; what the computer plays
    // keeps its plain average.
    a.contexto = std::make_unique<Contexto>(entrada_, !equipo_, &reloj_);
    entrada_->abrir(redondear(a.frecuencia));
    // "capturando" once samples arrive (the callback says so), not while the device is silent.
    entrada_->estado.store(mezclador::kReconectando);
    auto captacion = sonido_.abrir(sentido_, a.id, !a.sigue_predeterminado, a.frecuencia, excluir, *a.contexto);
    if (!captacion) return no_se_abre(a, captacion.error());
    a.captacion = std::move(*captacion);
    return a;
  }

  // Loudspeakers or headphones on the followed output: read at every opening, and at every watch
  // pass, so that headphones plugged into the same output turn the echo ducking off at once.
  void leer_altavoces(const std::string& salida) {
    const auto altavoces = sonido_.altavoces(salida);
    comun_.altavoces.store(!altavoces ? 0 : *altavoces ? 1 : 2, std::memory_order_relaxed);
  }

  static std::unexpected<Fallo> no_se_abre(const Abierto& a, std::string_view error) {
    return std::unexpected(Fallo{fmt::format("no se abre {}: {}", a.etiqueta, error), false});
  }

  Salida vigilar(Abierto& a, std::uint64_t cambios0) {
    const auto t_abierto = reloj_.ahora();
    // Within an outage the longer thresholds cover a slow start already.
    auto t_datos = memoria_.reaperturas_mudas == 0 ? t_abierto + kArranque : t_abierto;
    std::uint64_t ultimo_total = 0;
    for (;;) {
      if (parar()) return Salida::Parar;
      if (cambio(cambios0)) return Salida::Reabrir;
      // Until frames come, the watch also looks when frames that came at once and stopped would
      // have gone quiet too long: the grace is for a slow start, not for a device that stopped.
      const bool sin_nada = ultimo_total == 0 && reloj_.ahora() < t_abierto + umbral_de_mudez(memoria_.reaperturas_mudas);
      const auto pedido = hasta_la_vigilia(sin_nada ? t_abierto : t_datos);
      const auto dormido = reloj_.ahora();
      dormir(pedido);
      visto_ = sonido_.anuncios();  // what the checks below see
      const auto ahora = reloj_.ahora();
      if (const std::uint64_t total = a.contexto->total.load(); total != ultimo_total) {
        // Silence counts from the last delivery, the first one included.
        t_datos = ultimo_total == 0 ? llegada(*a.contexto, ahora) : std::max(t_datos, llegada(*a.contexto, ahora));
        ultimo_total = total;
      }
      if (a.captacion->en_espera()) t_datos = ahora;  // waiting for the first sound is not silence
      // Woken late: its silence counts afresh, as what it captured meanwhile is on its way.
      if (ahora - dormido > pedido + kDespertarTardio) t_datos = std::max(t_datos, ahora);
      if (memoria_.reaperturas_mudas > 0 && entrego(a, ultimo_total)) {  // the outage is over
        memoria_.reaperturas_mudas = 0;
        nota(abierta(a));
      }
      // The sound system itself lost: no wait with the capture still open, which would keep the
      // connection from being made again (the next opening waits if it cannot be).
      if (auto f = sonido_.sistema(equipo_)) return perdido(f->texto, a.id, cambios0, false);
      if (!a.captacion->viva()) return perdido(fmt::format("{} se fue", a.etiqueta), a.id, cambios0);
      for (const std::string& l : sonido_.limites()) nota(l);
      // A capture that must be made another way (a process to leave out started or stopped
      // playing here) is rebuilt at once, like a new exclusion.
      if (const auto r = a.captacion->rehacer()) {
        nota(*r);
        entrada_->estado.store(mezclador::kReconectando);
        return Salida::Reabrir;
      }
      if (mudo(a, ahora - t_datos, entrego(a, ultimo_total))) return Salida::Reabrir;
      if (a.captacion->a_la_frecuencia_del_aparato()) {
        if (const auto f = sonido_.formato(sentido_, a.id); f && std::abs(*f - a.frecuencia) > 0.5) {
          nota("cambió la frecuencia");
          return Salida::Reabrir;
        }
      }
      if (a.sigue_predeterminado && otro_predeterminado(a.id)) {
        nota("cambió el predeterminado");
        return Salida::Reabrir;
      }
      if (equipo_) {
        leer_altavoces(a.id);
        if (sonido_.silencio_es_fallo() && callada_con_otros_sonando(a, ahora - t_abierto)) {
          entrada_->estado.store(mezclador::kReconectando);
          return Salida::Reabrir;
        }
      }
    }
  }

  // When frames last arrived: stamped by the callback, else (a platform that calls back without
  // the clock) the moment the loop saw them.
  static Reloj::Instante llegada(const Contexto& c, Reloj::Instante ahora) {
    const auto t = c.llegada.load(std::memory_order_relaxed);
    return t == 0 ? ahora : std::min(ahora, Reloj::Instante(Reloj::Instante::duration(t)));
  }

  // How long the watch sleeps: where the system announces every change, until the device could
  // have been silent for too long (while an outage lasts, at most a second, to hear it come back
  // as soon as it delivers); else, or where silence can be a fault, one short pass.
  milliseconds hasta_la_vigilia(Reloj::Instante t_datos) {
    if (!sonido_.anuncia() || (equipo_ && sonido_.silencio_es_fallo())) return kVigilia;
    const auto ahora = reloj_.ahora();
    auto vence = t_datos + umbral_de_mudez(memoria_.reaperturas_mudas);
    if (memoria_.reaperturas_mudas > 0) vence = std::min(vence, ahora + kVigiliaDeLaMudez);
    return vence <= ahora ? 1ms : std::chrono::ceil<milliseconds>(vence - ahora);
  }

  // A capture of the computer's audio that records only zeros while another application plays
  // is broken, not quiet: say so and rebuild it, less often each time it stays silent.
  bool callada_con_otros_sonando(const Abierto& a, Reloj::Instante::duration abierto) {
    const Contexto& c = *a.contexto;
    memoria_.sono_alguna_vez = memoria_.sono_alguna_vez || c.con_sonido.load();
    const std::uint64_t total = c.total.load(), ultimo = c.ultimo_sonido.load();
    const double silencio = static_cast<double>(total > ultimo ? total - ultimo : 0) / std::max(a.frecuencia, 1.0);
    const double umbral = umbral_de_silencio(memoria_.reconstrucciones);
    const auto segundos = std::chrono::duration_cast<std::chrono::seconds>(abierto).count();
    if (silencio >= umbral && static_cast<double>(segundos) >= umbral && otro_suena(a.id)) {
      const auto ahora = reloj_.ahora();
      if (!memoria_.ultimo_sin_sonido || ahora - *memoria_.ultimo_sin_sonido >= kEntreAvisosDeSilencio) {
        comun_.suceso(Aviso{"sistemaSinSonido"});
        memoria_.ultimo_sin_sonido = ahora;
      }
      ++memoria_.reconstrucciones;
      if (memoria_.reconstrucciones >= 2 && !memoria_.sono_alguna_vez && !memoria_.permiso_dicho &&
          sonido_.hay_permiso_de_audio_del_equipo()) {
        comun_.suceso(Aviso{"permisoAudioDelEquipo"});
        nota("el tap sólo da ceros; ¿falta el permiso del audio del sistema?");
        memoria_.permiso_dicho = true;
      }
      // Whole seconds, halves to even.
      nota(fmt::format("el tap calla {} s con otra app sonando; se rehace",
                       static_cast<long long>(std::nearbyint(silencio))));
      return true;
    }
    if (c.con_sonido.load() && silencio < 1.0) memoria_.reconstrucciones = 0;
    return false;
  }

  // Someone other than the recorder and the excluded process plays into the output.
  bool otro_suena(const std::string& salida) {
    const auto excluido = comun_.excluir_ahora();
    const std::int32_t propio = static_cast<std::int32_t>(getpid());
    const auto pids = sonido_.que_suena(salida);
    return std::ranges::any_of(pids, [&](std::int32_t p) { return p != propio && p != excluido; });
  }

  // A second of audio since the opening: a device that only stirs when it is opened ends no outage.
  static bool entrego(const Abierto& a, std::uint64_t total) { return static_cast<double>(total) >= a.frecuencia; }

  // No frames for longer than this outage allows: say so once per outage, and open again.
  bool mudo(const Abierto& a, Reloj::Instante::duration sin_datos, bool entrego) {
    if (entrego) memoria_.reaperturas_mudas = 0;  // it delivered since it opened: a new outage
    if (sin_datos < umbral_de_mudez(memoria_.reaperturas_mudas)) return false;
    if (memoria_.reaperturas_mudas == 0) nota(fmt::format("{} no entrega nada", a.etiqueta));
    ++memoria_.reaperturas_mudas;
    entrada_->estado.store(mezclador::kReconectando);
    return true;
  }

  // The device went away: say so, and open again: at once when another device the loop may
  // follow is there already, else after a wait that any announced change ends. The lost device
  // itself, still listed, is waited for: it may be listed while it dies.
  Salida perdido(std::string_view texto, const std::string& ido, std::uint64_t cambios0, bool pausa = true) {
    nota(texto);
    entrada_->estado.store(mezclador::kReconectando);
    memoria_.perdido = reloj_.ahora();
    memoria_.reaperturas_mudas = 0;  // another outage, of another kind
    if (pausa && !hay_otro(ido)) esperar(kTransitorio, cambios0);
    return parar() ? Salida::Parar : Salida::Reabrir;
  }

  // A device other than `ido` the next opening would take: the chosen one when it is there, else
  // a default that can be captured.
  bool hay_otro(const std::string& ido) {
    if (sonido_.sistema(equipo_)) return false;
    if (const auto e = comun_.elegido_ahora(); e && sonido_.existe(sentido_, *e)) return *e != ido;
    const auto p = sonido_.predeterminado(sentido_);
    return p && !p->empty() && *p != ido && sonido_.existe(sentido_, *p);
  }

  // Following the default: it changed, it cannot be read, or the chosen device came back.
  bool otro_predeterminado(const std::string& seguido) {
    const auto p = sonido_.predeterminado(sentido_);
    if (!p || *p != seguido) return true;
    const auto e = comun_.elegido_ahora();
    return e && sonido_.existe(sentido_, *e);
  }

  const bool equipo_;
  const Sentido sentido_;
  const std::shared_ptr<mezclador::Entrada>& entrada_;
  Comun& comun_;
  Sonido& sonido_;
  Reloj& reloj_;
  Memoria memoria_;
  std::uint64_t visto_ = 0;  // the system's announcements the loop has acted on
};

struct RelojReal final : Reloj {
  Instante ahora() override { return std::chrono::steady_clock::now(); }
  void dormir(milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

void Comun::avisar() {
  std::shared_ptr<Sonido> s;
  {
    std::lock_guard c(cerrojo);
    s = sonido;
  }
  if (s) s->despertar();  // its own lock, taken after this one is let go
}

void Comun::suceso(Suceso s) {
  std::lock_guard c(cerrojo);
  sucesos.push_back(std::move(s));
}

std::vector<Suceso> Comun::tomar_sucesos() {
  std::vector<Suceso> lista;
  std::lock_guard c(cerrojo);
  lista.swap(sucesos);
  return lista;
}

std::optional<std::string> Comun::elegido_ahora() const {
  std::lock_guard c(cerrojo);
  return elegido;
}

std::optional<std::int32_t> Comun::excluir_ahora() const {
  std::lock_guard c(cerrojo);
  return excluir;
}

Reloj& reloj_real() {
  static RelojReal r;
  return r;
}

std::string_view papel(bool equipo) { return equipo ? "audio del equipo" : "micrófono"; }

std::optional<std::string> elegido(Comun& comun, Sonido& sonido, Sentido sentido, std::string_view palabra,
                                   bool& avisado) {
  auto id = comun.elegido_ahora();
  if (!id) return std::nullopt;
  if (sonido.existe(sentido, *id)) {
    avisado = false;
    return id;
  }
  if (!avisado) {
    avisado = true;
    comun.suceso(Aviso{std::string(palabra)});
    comun.suceso(Nota{fmt::format("{}: el elegido no está; se sigue con el predeterminado",
                                  papel(sentido == Sentido::Salida))});
  }
  return std::nullopt;
}

std::string nombre(Sonido& sonido, Sentido sentido, const std::string& id) {
  if (auto n = sonido.nombre(sentido, id)) return *n;
  return fmt::format("dispositivo {}", id);
}

void bucle(bool equipo, const std::shared_ptr<mezclador::Entrada>& entrada, Comun& comun, Sonido& sonido,
           Reloj& reloj) {
  Hilo(equipo, entrada, comun, sonido, reloj).correr();
}

}  // namespace fuentes::captura
