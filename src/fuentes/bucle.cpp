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

constexpr auto kPaso = 20ms;          // how often a wait looks at the stop flag and the choices
constexpr auto kVigilia = 200ms;      // one pass of the watch
constexpr auto kTransitorio = 500ms;  // wait after a failure that may pass
constexpr auto kPermanente = 2000ms;  // wait after a failure that will not pass by itself
constexpr auto kMudo = 2000ms;        // no frames for this long: the device delivers nothing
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
      auto abierto = abrir();
      if (!abierto) {
        const Fallo& f = abierto.error();
        entrada_->estado.store(f.permanente ? mezclador::kNoDisponible : mezclador::kReconectando);
        nota(f.texto);
        esperar(f.permanente ? kPermanente : kTransitorio, cambios0);
        continue;
      }
      nota(fmt::format("{}, {} Hz", abierto->etiqueta, abierto->frecuencia));
      if (vigilar(*abierto, cambios0) == Salida::Parar) return;
    }
  }

 private:
  bool parar() const { return comun_.parar.load(); }
  bool cambio(std::uint64_t cambios0) const { return comun_.cambios.load() != cambios0; }

  // Queues a note after the role's name, unless it repeats the last one.
  void nota(std::string_view texto) {
    std::string t = fmt::format("{}: {}", papel(equipo_), texto);
    if (t == memoria_.ultimo_mensaje) return;
    memoria_.ultimo_mensaje = t;
    comun_.suceso(Nota{std::move(t)});
  }

  // Waits `d` in short steps, leaving early on a stop or a new choice.
  void esperar(milliseconds d, std::uint64_t cambios0) {
    const auto fin = reloj_.ahora() + d;
    while (!parar() && !cambio(cambios0)) {
      const auto ahora = reloj_.ahora();
      if (ahora >= fin) return;
      reloj_.dormir(std::min<milliseconds>(kPaso, std::chrono::ceil<milliseconds>(fin - ahora)));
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
    a.contexto = std::make_unique<Contexto>(entrada_);
    entrada_->abrir(redondear(a.frecuencia));
    entrada_->reservar();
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
    auto t_datos = t_abierto;
    std::uint64_t ultimo_total = 0;
    for (;;) {
      if (parar()) return Salida::Parar;
      if (cambio(cambios0)) return Salida::Reabrir;
      reloj_.dormir(kVigilia);
      const auto ahora = reloj_.ahora();
      if (const std::uint64_t total = a.contexto->total.load(); total != ultimo_total) {
        ultimo_total = total;
        t_datos = ahora;
      }
      if (a.captacion->en_espera()) t_datos = ahora;  // waiting for the first sound is not silence
      if (auto f = sonido_.sistema(equipo_)) return perdido(f->texto, cambios0);
      if (!a.captacion->viva()) return perdido(fmt::format("{} se fue", a.etiqueta), cambios0);
      for (const std::string& l : sonido_.limites()) nota(l);
      // A capture that must be made another way (a process to leave out started or stopped
      // playing here) is rebuilt at once, like a new exclusion.
      if (const auto r = a.captacion->rehacer()) {
        nota(*r);
        entrada_->estado.store(mezclador::kReconectando);
        return Salida::Reabrir;
      }
      if (ahora - t_datos >= kMudo) {
        nota(fmt::format("{} no entrega nada", a.etiqueta));
        entrada_->estado.store(mezclador::kReconectando);
        return Salida::Reabrir;
      }
      if (const auto f = sonido_.formato(sentido_, a.id); f && std::abs(*f - a.frecuencia) > 0.5) {
        nota("cambió la frecuencia");
        return Salida::Reabrir;
      }
      if (a.sigue_predeterminado && otro_predeterminado(a.id)) {
        nota("cambió el predeterminado");
        return Salida::Reabrir;
      }
      if (equipo_) {
        leer_altavoces(a.id);
        if (callada_con_otros_sonando(a, ahora - t_abierto)) {
          entrada_->estado.store(mezclador::kReconectando);
          return Salida::Reabrir;
        }
      }
    }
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

  // The device went away: say so, wait as after a transient failure, then open again.
  Salida perdido(std::string_view texto, std::uint64_t cambios0) {
    nota(texto);
    entrada_->estado.store(mezclador::kReconectando);
    esperar(kTransitorio, cambios0);
    return parar() ? Salida::Parar : Salida::Reabrir;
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
};

struct RelojReal final : Reloj {
  Instante ahora() override { return std::chrono::steady_clock::now(); }
  void dormir(milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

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
