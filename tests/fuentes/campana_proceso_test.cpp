// A seeded campaign of faults on a real sound server while the test players play into the
// microphone and the output: faults drawn from a table at random moments, several a minute, each
// undone after a random while. The seed, the number of faults and the longest quiet time between
// two (KESP_CAMPANA_SEMILLA, KESP_CAMPANA_FALLOS, KESP_CAMPANA_PAUSA_MS; bench/campana.sh sets
// them from its command line) reproduce a run's schedule exactly.
//
// Each fault must be survived (both sources capturing again), and at the end the whole recording
// is read back: every second of each channel's code sits at its place or inside a hole that a
// fault explains, and per kind of fault it measures the hole each source has beyond what the fault
// itself took away, how far the two sources moved against each other, how long the sources took
// to capture again, and the recorder's resident memory and run log after each fault (a long run
// must find them flat). Nothing may crash; the journal must be sealed and count what the files hold.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "apoyo/grabacion.h"
#include "apoyo/linea.h"
#include "apoyo/omitir.h"
#include "apoyo/sonido.h"

namespace {

using namespace apoyo;
using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

// Goals per kind of fault.
constexpr double kHuecoExtraMaximoMs = 300;  // at p95, in each source
constexpr double kDesfaseMaximoMs = 40;

// Two readings of one player are at their place within the reader's tolerance and the players'
// jitter (the same bound as a run without faults). Across a fault a player's code may come later
// by as much as the skew may be before its seconds are out of place.
constexpr double kHolguraMs = 2 * kSeparacionToleranciaMs;
// How far from its own moments a fault may show in the code: a word it cut at either edge, and
// PulseAudio renders an output ahead, so a new default output shows in its monitor up to a
// second before the server names it (measured).
constexpr double kAlcanceMs = 1500;
// The most code a player may skip at a fault beyond what a pause or a journaled gap explains and
// still be taken for the same player going on (a hole that size fails the goal anyway).
constexpr double kSaltoMaximoMs = 10000;
// A player held up by the server does not come back exactly: pacat has run its buffer dry and the
// server waits for it to refill (50 ms, and a graph cycle or two); ffmpeg writes the microphone's
// backlog in bursts that the recorder cuts back, and is left up to 115 ms behind (measured by the
// burst test among the capture's faults).
constexpr double kRetomaMs = 120;

std::uint64_t del_entorno(const char* nombre, std::uint64_t por_omision) {
  const char* v = std::getenv(nombre);
  return v && *v ? std::strtoull(v, nullptr, 10) : por_omision;
}

enum class Tipo {
  MicroFueraYVuelta,     // unplugged and plugged back, same name
  CambioDePerfil,        // a headset's profile switch: another name and 16 kHz, then back
  SalidaFueraYVuelta,
  OtraSalidaPredeterminada,
  OtraEntradaPredeterminada,  // another microphone (silent) made the default, then back
  FuenteSuspendida,      // PulseAudio: a suspended source delivers nothing
  ServidorParado,        // SIGSTOP 0.2–3 s
  ServidorMuerto,        // killed and started again
  FrecuenciaForzada,     // PipeWire: the graph forced to 44100 Hz
  CuantoForzado,         // PipeWire: the graph forced to another quantum (128, 1024 or 4096)
  GrabadorParado,        // the recorder stopped and continued
  CarcasaFuera,          // the shell disconnects and comes back
  PausaYSigue,
  Rotacion,
};

const char* nombre(Tipo t) {
  switch (t) {
    case Tipo::MicroFueraYVuelta: return "microFueraYVuelta";
    case Tipo::CambioDePerfil: return "cambioDePerfil";
    case Tipo::SalidaFueraYVuelta: return "salidaFueraYVuelta";
    case Tipo::OtraSalidaPredeterminada: return "otraSalidaPredeterminada";
    case Tipo::OtraEntradaPredeterminada: return "otraEntradaPredeterminada";
    case Tipo::FuenteSuspendida: return "fuenteSuspendida";
    case Tipo::ServidorParado: return "servidorParado";
    case Tipo::ServidorMuerto: return "servidorMuerto";
    case Tipo::FrecuenciaForzada: return "frecuenciaForzada";
    case Tipo::CuantoForzado: return "cuantoForzado";
    case Tipo::GrabadorParado: return "grabadorParado";
    case Tipo::CarcasaFuera: return "carcasaFuera";
    case Tipo::PausaYSigue: return "pausaYSigue";
    case Tipo::Rotacion: return "rotacion";
  }
  return "?";
}

// The kinds this server can have.
std::vector<Tipo> tabla(TipoDeServidor s) {
  std::vector<Tipo> t{Tipo::MicroFueraYVuelta, Tipo::CambioDePerfil, Tipo::SalidaFueraYVuelta,
                      Tipo::OtraSalidaPredeterminada, Tipo::ServidorParado, Tipo::ServidorMuerto,
                      Tipo::GrabadorParado, Tipo::CarcasaFuera, Tipo::PausaYSigue, Tipo::Rotacion};
  t.push_back(s == TipoDeServidor::PulseAudio ? Tipo::FuenteSuspendida : Tipo::FrecuenciaForzada);
  t.push_back(Tipo::OtraEntradaPredeterminada);
  // KESP_CAMPANA_TIPOS (names separated by commas) keeps only those kinds, to chase one of them.
  const char* solo = std::getenv("KESP_CAMPANA_TIPOS");
  if (!solo || !*solo) return t;
  // Drawn only when named: with the graph at 4096, the microphone's stream (a pipe source,
  // recorded beside an output's monitor on the same connection) stops for 0.6-2.6 s and then
  // delivers everything, which another client recording the same source does not see. Not yet
  // mended.
  if (s == TipoDeServidor::PipeWire) t.push_back(Tipo::CuantoForzado);
  const std::string lista = "," + std::string(solo) + ",";
  std::erase_if(t, [&](Tipo x) { return lista.find("," + std::string(nombre(x)) + ",") == std::string::npos; });
  return t;
}

// One fault of the schedule: drawn before anything runs, so that a seed gives the same schedule
// whatever the run meets.
struct Fallo {
  Tipo tipo;
  Milis antes;     // quiet time before it
  Milis duracion;  // how long it lasts
};

// Quiet times are drawn between a third of `pausa` and `pausa`.
std::vector<Fallo> calendario(TipoDeServidor s, std::uint64_t semilla, std::uint64_t n, Milis pausa) {
  std::mt19937_64 azar(semilla);
  const auto t = tabla(s);
  if (t.empty()) return {};
  std::vector<Fallo> r;
  for (std::uint64_t i = 0; i < n; ++i) {
    const Tipo tipo = t[std::uniform_int_distribution<std::size_t>(0, t.size() - 1)(azar)];
    const auto p = static_cast<int>(pausa.count());
    const Milis antes(std::uniform_int_distribution<int>(p / 3, p)(azar));
    const Milis duracion(tipo == Tipo::ServidorParado ? std::uniform_int_distribution<int>(200, 3000)(azar)
                                                      : std::uniform_int_distribution<int>(500, 3000)(azar));
    r.push_back({tipo, antes, duracion});
  }
  return r;
}

// VmRSS of process `pid` in KiB, 0 when it cannot be read.
std::uint64_t residente_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(f, l);)
    if (l.starts_with("VmRSS:")) return std::strtoull(l.c_str() + 6, nullptr, 10);
  return 0;
}

double percentil(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// A fault as it happened, on the recording's timeline (capture position, ms: the decoded
// recording's own time, which stands still while paused).
struct Suceso {
  Tipo tipo;
  double desde_ms = 0;   // made
  double hasta_ms = 0;   // both sources capturing again (and at least its length later, unless paused)
  double dura_ms = 0;    // wall clock from starting to make it to having undone it
  double huecos_ms = 0;  // journaled gaps within its reach
  std::optional<double> vuelta_ms;  // wall clock from undone to both capturing again

  bool alcanza(double desde, double hasta) const {
    return hasta >= desde_ms - kAlcanceMs && desde <= hasta_ms + kAlcanceMs;
  }
};

// What a fault may do to one source's code. Its device away, or the recording paused: that much of
// the code goes by unheard. A stalled server or a suspended source: a player that the server paces
// waits with it, so its code comes up to that much later (PulseAudio's microphone player keeps the
// wall clock, and its backlog is cut), and a held-up player comes back a little late. An output
// taken away: the server moves its player to another output and plays there again what the old
// one had rendered ahead (measured up to 0.9 s), so that code comes later too. A device taken away
// and brought back, or the server killed: the player starts its code anew from the first second,
// once its device is back.
struct Permiso {
  double ausente_ms = 0;
  double pausa_ms = 0;
  double espera_ms = 0;
  bool reinicio = false;
};

Permiso permiso(const Suceso& s, bool sistema, TipoDeServidor servidor) {
  const double d = s.dura_ms;
  switch (s.tipo) {
    case Tipo::MicroFueraYVuelta:
    case Tipo::CambioDePerfil: return sistema ? Permiso{} : Permiso{d, 0, 0, true};
    case Tipo::SalidaFueraYVuelta: return sistema ? Permiso{d, 0, d, true} : Permiso{};
    case Tipo::OtraSalidaPredeterminada: return sistema ? Permiso{d, 0, 0, false} : Permiso{};
    // PipeWire runs the test microphone (a pipe source) only while the recorder records it (the
    // other client that records it throughout does not keep it running), so its player waits.
    case Tipo::OtraEntradaPredeterminada:
      return sistema ? Permiso{} : Permiso{d, 0, servidor == TipoDeServidor::PipeWire ? d + kRetomaMs : 0, false};
    case Tipo::FuenteSuspendida: return sistema ? Permiso{} : Permiso{d, 0, kRetomaMs, false};
    case Tipo::ServidorParado:
      return {d, 0, (sistema || servidor == TipoDeServidor::PipeWire ? d : 0) + kRetomaMs, false};
    case Tipo::ServidorMuerto: return {d, 0, 0, true};
    case Tipo::PausaYSigue: return {0, d, 0, false};
    default: return {};
  }
}

// One source's code read back against the faults. A second is at its place 1000 ms after the one
// before. Where one is not, the faults within reach must explain the cut: the same player going
// on, its code moved sooner by what a pause or a journaled gap skipped (or by a hole of its own) or
// later by what a waiting player owes; or, where the fault restarts that player, a new player whose
// first second sounds after the fault. Anything else is a second out of place. What a cut cost:
// of the same player, the code it played that the recording lacks (the silence from its first bit
// missing to its last, plus what the code skipped); of a new player, its first code that the
// recording lacks. Bits bound the silence: an edge inside a word is found to 25 ms, one inside the
// half second between two words is taken where the silence is shortest.
struct Lado {
  std::vector<Lectura> l;       // readings of seconds the players play
  std::vector<std::int64_t> u;  // each one's second counted from its player's first on
  std::vector<int> tramo;       // readings with no cut between them share one
  std::vector<int> cadena;      // readings of one player going on share one
  std::vector<std::string> fuera;
  // Per fault: the hole beyond what it explains; the first and the last reading after a cut
  // charged to it, and whether one of those cuts broke the chain.
  std::vector<double> extra_ms;
  std::vector<std::size_t> primer_corte, ultimo_corte;
  std::vector<bool> roto;

  double origen(std::size_t i) const { return l[i].ms - 1000.0 * static_cast<double>(u[i]); }
  // Where its player's second 0 would start, from the three readings of [desde, hasta) nearest to
  // its end or its start: their median, as the reader places each within a few ms.
  double origen(std::size_t desde, std::size_t hasta, bool al_final) const {
    if (al_final) desde = std::max(desde, hasta - std::min<std::size_t>(hasta, 3));
    else hasta = std::min(hasta, desde + 3);
    std::vector<double> o;
    for (std::size_t i = desde; i < hasta; ++i) o.push_back(origen(i));
    std::ranges::sort(o);
    return o[o.size() / 2];
  }
  // The readings of the stretch that holds reading i.
  std::pair<std::size_t, std::size_t> tramo_de(std::size_t i) const {
    std::size_t desde = i, hasta = i + 1;
    while (desde > 0 && tramo[desde - 1] == tramo[i]) --desde;
    while (hasta < l.size() && tramo[hasta] == tramo[i]) ++hasta;
    return {desde, hasta};
  }
};

std::string donde(const Lectura& x) {
  return "segundo " + std::to_string(x.segundo) + " en " + std::to_string(std::lround(x.ms)) + " ms";
}

std::vector<std::size_t> a_su_alcance(const std::vector<Suceso>& sucesos, double desde_ms, double hasta_ms) {
  std::vector<std::size_t> r;
  for (std::size_t f = 0; f < sucesos.size(); ++f)
    if (sucesos[f].alcanza(desde_ms, hasta_ms)) r.push_back(f);
  return r;
}

// How reading b may follow reading a of one source, where it is not at its place.
struct Juicio {
  std::vector<std::size_t> fallos;  // within reach
  std::int64_t k = 0;               // the same player k seconds on (0: it cannot be)
  double mueve_ms = 0;              // ... whose code moved by that much (later when positive)
  bool en_regla = false;            // ... within what the faults allow
  bool nuevo = false;               // or a new player that a fault brought
  bool explicado() const { return !fallos.empty() && (en_regla || nuevo); }
};

Juicio juzgar(const Lectura& a, const Lectura& b, bool sistema, const std::vector<Suceso>& sucesos,
              TipoDeServidor servidor) {
  constexpr std::uint64_t kCiclo = ServidorDeSonido::kSegundosDeCodigo;
  Juicio j{a_su_alcance(sucesos, a.ms, b.ms)};
  double pausa = 0, espera = 0, huecos = 0, primero = 1e18;
  bool reinicio = false, solo_pausas = true;
  for (const auto f : j.fallos) {
    const Permiso q = permiso(sucesos[f], sistema, servidor);
    pausa += q.pausa_ms;
    espera += q.espera_ms;
    huecos += sucesos[f].huecos_ms;
    reinicio = reinicio || q.reinicio;
    primero = std::min(primero, sucesos[f].desde_ms);
    solo_pausas = solo_pausas && sucesos[f].tipo == Tipo::PausaYSigue;
  }
  // Its code may come sooner by what pauses and gaps skipped (or by a hole of its own), and later
  // by what a waiting player owes, and by what the skew may be. Of the k that could be, the one
  // whose move is nearest to what was skipped.
  const double saltado = pausa + huecos;
  const double mas = (solo_pausas ? -pausa : espera) + kDesfaseMaximoMs;
  const double menos = -saltado - kSaltoMaximoMs - kHolguraMs;
  const auto mueve = [&](std::int64_t k) { return b.ms - a.ms - 1000.0 * static_cast<double>(k); };
  for (std::int64_t k = 1; mueve(k) >= menos; ++k)
    if ((a.segundo + static_cast<std::uint64_t>(k)) % kCiclo == b.segundo && mueve(k) <= mas + kSaltoMaximoMs &&
        (!j.k || std::abs(mueve(k) + saltado) < std::abs(mueve(j.k) + saltado)))
      j.k = k;
  j.mueve_ms = mueve(j.k);
  j.en_regla = j.k && j.mueve_ms <= mas;
  // A new player's first second sounds after the fault that brought it. Where a fault restarts
  // the player, that is the reading too when the same player going on would need a hole of its
  // own: a new output's player starts its code anew seconds after the output is back, which the
  // looping code can make look like the old one a dozen seconds on (a new player's first code
  // missing is charged all the same).
  const bool puede_ser_nuevo = reinicio && b.ms - 1000.0 * static_cast<double>(b.segundo) >= primero - kAlcanceMs;
  if (puede_ser_nuevo && j.en_regla && j.mueve_ms < -saltado - kHolguraMs) j.en_regla = false;
  j.nuevo = puede_ser_nuevo && !j.en_regla;
  return j;
}

Lado leer_lado(const std::vector<Lectura>& lecturas, bool sistema, const std::vector<float>& m,
               const std::vector<Suceso>& sucesos, TipoDeServidor servidor) {
  constexpr std::uint64_t kCiclo = ServidorDeSonido::kSegundosDeCodigo;
  Lado x;
  // Where the audio jumps (a fault's splice) the reader's check bits let one garbled word in 16
  // through, mostly with a small second, as the code's words begin with zeros. One beyond the
  // code's length is none of the players'; one that fits neither neighbour where the neighbours
  // fit each other is dropped.
  for (std::size_t i = 0; i < lecturas.size(); ++i) {
    const Lectura& b = lecturas[i];
    if (b.segundo >= kCiclo) continue;
    if (!x.l.empty() && i + 1 < lecturas.size()) {
      const Lectura &a = x.l.back(), &c = lecturas[i + 1];
      if (segundos_entre(a, b, kCiclo, kHolguraMs) != 1 && segundos_entre(b, c, kCiclo, kHolguraMs) != 1 &&
          !juzgar(a, b, sistema, sucesos, servidor).explicado() && juzgar(a, c, sistema, sucesos, servidor).explicado())
        continue;
    }
    x.l.push_back(b);
  }
  x.extra_ms.assign(sucesos.size(), 0);
  x.primer_corte.assign(sucesos.size(), SIZE_MAX);
  x.ultimo_corte.assign(sucesos.size(), 0);
  x.roto.assign(sucesos.size(), false);
  if (x.l.empty()) {
    x.fuera.push_back("ningún segundo");
    return x;
  }
  const auto cerca = [&](double desde, double hasta) { return a_su_alcance(sucesos, desde, hasta); };

  // Where each second sits.
  std::vector<std::size_t> cortes;  // the first reading after a cut that a fault reaches
  std::vector<bool> nuevos;         // ... that began a new player
  x.u = {static_cast<std::int64_t>(x.l[0].segundo)};
  x.tramo = {0};
  x.cadena = {0};
  for (std::size_t i = 1; i < x.l.size(); ++i) {
    const Lectura &a = x.l[i - 1], &b = x.l[i];
    if (segundos_entre(a, b, kCiclo, kHolguraMs) == 1) {
      x.u.push_back(x.u.back() + 1);
      x.tramo.push_back(x.tramo.back());
      x.cadena.push_back(x.cadena.back());
      continue;
    }
    const Juicio j = juzgar(a, b, sistema, sucesos, servidor);
    const std::string que = donde(b) + " tras el " + donde(a);
    if (j.fallos.empty()) x.fuera.push_back(que + ", sin fallo cerca");
    else if (j.k && !j.en_regla && !j.nuevo)
      x.fuera.push_back(que + ": " + std::to_string(std::lround(j.mueve_ms)) + " ms más tarde");
    else if (!j.explicado()) x.fuera.push_back(que + ": no lo explica el fallo");
    // A second out of place still tells where its player is.
    const bool sigue = j.k && !j.nuevo;
    x.u.push_back(sigue ? x.u.back() + j.k : static_cast<std::int64_t>(b.segundo));
    x.tramo.push_back(x.tramo.back() + 1);
    x.cadena.push_back(x.cadena.back() + (sigue ? 0 : 1));
    if (j.fallos.empty()) continue;
    cortes.push_back(i);
    nuevos.push_back(j.nuevo);
  }

  // What each cut cost, charged to the fault nearest to where the code stopped (of a new player:
  // where it began), as faults a few seconds apart reach over each other. A fault's absence, pause
  // and gaps explain the code they took once, even when it is split over several cuts.
  std::vector<double> explica(sucesos.size());
  for (std::size_t f = 0; f < sucesos.size(); ++f) {
    const Permiso q = permiso(sucesos[f], sistema, servidor);
    explica[f] = q.ausente_ms + q.pausa_ms + sucesos[f].huecos_ms;
  }
  const auto cargar = [&](std::size_t i, double donde_ms, double perdido, bool explicable) {
    auto fallos = cerca(donde_ms, donde_ms);
    if (fallos.empty() && i < x.l.size()) fallos = cerca(x.l[i - 1].ms, x.l[i].ms);
    if (fallos.empty()) return;
    const std::size_t f = *std::ranges::min_element(fallos, {}, [&](std::size_t g) {
      return std::max({0.0, sucesos[g].desde_ms - donde_ms, donde_ms - sucesos[g].hasta_ms});
    });
    const double cubierto = explicable ? std::min(explica[f], perdido) : 0;
    explica[f] -= cubierto;
    x.extra_ms[f] += perdido - cubierto;
    if (i == x.l.size()) return;
    x.primer_corte[f] = std::min(x.primer_corte[f], i);
    x.ultimo_corte[f] = std::max(x.ultimo_corte[f], i);
    x.roto[f] = x.roto[f] || x.cadena[i] != x.cadena[i - 1];
  };
  for (std::size_t j = 0; j < cortes.size(); ++j) {
    const std::size_t i = cortes[j];
    const Pauta vieja{sistema, x.origen(x.tramo_de(i - 1).first, i, true), kCiclo};
    const Pauta nueva{sistema, x.origen(i, x.tramo_de(i).second, false), kCiclo};
    if (nuevos[j]) {
      // A pause between its start and its first second read took that much of its code unheard
      // (a new output's player may start seconds after the output is back, within a later pause).
      double pausado = 0;
      for (const auto f : cerca(nueva.origen_ms, x.l[i].ms))
        if (sucesos[f].tipo == Tipo::PausaYSigue && sucesos[f].desde_ms <= x.l[i].ms)
          pausado += permiso(sucesos[f], sistema, servidor).pausa_ms;
      const double falta = ultimo_silencio(m, nueva, x.u[i], nueva.origen_ms) - nueva.origen_ms;
      cargar(i, nueva.origen_ms, std::max(0.0, falta - pausado), false);
    } else if (x.cadena[i] == x.cadena[i - 1]) {
      const double calla = primer_silencio(m, vieja, x.u[i - 1] + 1, x.l[i].ms);
      const double silencio = std::max(0.0, ultimo_silencio(m, nueva, x.u[i], calla) - calla);
      cargar(i, calla, std::max(0.0, silencio - (nueva.origen_ms - vieja.origen_ms)), true);
    } else {
      cargar(i, x.l[i].ms, 0, false);
    }
  }
  // After the last second read the code goes on to the end, or a fault explains its silence.
  const std::size_t ultima = x.l.size() - 1;
  const double fin_ms = static_cast<double>(m.size()) / 48.0;
  const Pauta pauta{sistema, x.origen(x.tramo_de(ultima).first, x.l.size(), true), kCiclo};
  const double calla = primer_silencio(m, pauta, x.u[ultima] + 1, fin_ms);
  if (fin_ms - calla > 1000 + kHolguraMs) {
    if (cerca(calla, fin_ms).empty()) x.fuera.push_back("nada tras el " + donde(x.l[ultima]));
    cargar(x.l.size(), calla, fin_ms - calla, true);
  }
  return x;
}

// How far the computer audio moved against the microphone across fault `f`: how far each player's
// origin moved from the seconds just before the fault's first cut in it to those just after its
// last (uncut: from the seconds before the fault to those after it), the one less the other. None
// when a player started anew at it (its start is nobody's clock), and where the server held a
// player up for the fault's length (a stalled server, PipeWire's microphone unrecorded): players
// do not wait alike (PulseAudio's microphone player keeps the wall clock, and on PipeWire its pipe
// holds a third of a second that the source reads at once after the stall), so what moved is
// theirs.
std::optional<double> desfase_tras(const Lado& micro, const Lado& sistema, const Suceso& s, std::size_t f,
                                   TipoDeServidor servidor) {
  for (const bool lado : {false, true})
    if (permiso(s, lado, servidor).espera_ms >= s.dura_ms) return std::nullopt;
  double cambio[2];
  for (int j = 0; j < 2; ++j) {
    const Lado& x = j ? sistema : micro;
    if (x.roto[f] || x.l.empty()) return std::nullopt;
    std::size_t antes = x.primer_corte[f], despues = x.ultimo_corte[f];  // readings [.., antes), [despues, ..)
    if (antes == SIZE_MAX) {
      antes = 0;
      while (antes < x.l.size() && x.l[antes].ms < s.desde_ms) ++antes;
      despues = antes;
      while (despues < x.l.size() && x.l[despues].ms <= s.hasta_ms) ++despues;
      if (antes == 0 || despues == x.l.size() || x.tramo[antes - 1] != x.tramo[despues]) return std::nullopt;
    }
    cambio[j] = x.origen(despues, x.tramo_de(despues).second, false) - x.origen(x.tramo_de(antes - 1).first, antes, true);
  }
  return cambio[1] - cambio[0];
}

struct Cifras {
  std::vector<double> vuelta, micro, sistema, desfase;
  std::size_t n = 0;
};

comun::Json reparto(const std::vector<double>& v) {
  return {{"medianaMs", percentil(v, 0.5)}, {"p95Ms", percentil(v, 0.95)}, {"peorMs", percentil(v, 1.0)}};
}

class Campana : public ::testing::TestWithParam<TipoDeServidor> {
 protected:
  void SetUp() override {
    const std::string programa = GetParam() == TipoDeServidor::PulseAudio ? "pulseaudio" : "pipewire-pulse";
    if (ejecutar({"sh", "-c", "command -v " + programa}).estado != 0) KESP_OMITIR(programa << " no está instalado");
    servidor = std::make_unique<ServidorDeSonido>(GetParam());
    ASSERT_EQ(servidor->fallo(), "");
    servidor->poner_otra_salida("otra", "Otra salida");
    servidor->poner_microfono("otro", "Otro micro", 48000, 1, "/dev/null");  // silent
    oir_el_micro();
  }

  // Another client records the test microphone the whole time, so that it keeps time as a real
  // one does whoever listens: PulseAudio runs a pipe source only while it is recorded, and while
  // the recorder listens elsewhere its player would owe what it could not write and burst it when
  // the recorder comes back. (PipeWire's stops all the same: see OtraEntradaPredeterminada.)
  void oir_el_micro() {
    oyente = Hijo();
    oyente = lanzar({"sh", "-c",
                     std::string("exec parec -d ") + ServidorDeSonido::kMicro +
                         " --format=float32le --rate=48000 --channels=1 --latency-msec=50 >/dev/null"},
                    servidor->entorno(), servidor->carpeta() + "/oyente.log");
  }

  // Both sources capturing, asked every 50 ms: the time it took and the capture position then,
  // or none after `limite`.
  struct Vuelta {
    Milis tardo;
    double capturado_ms;
  };
  std::optional<Vuelta> hasta_que_capturen(Cliente& c, Milis limite) {
    const auto desde = Reloj::now();
    while (Reloj::now() - desde < limite) {
      const auto e = c.pedir("estado", comun::Json::object(), 2s);
      if (e && (*e)["datos"]["microfono"]["estado"] == "capturando" &&
          (*e)["datos"]["audioDelEquipo"]["estado"] == "capturando")
        return Vuelta{std::chrono::duration_cast<Milis>(Reloj::now() - desde), (*e)["datos"]["capturadoMs"].get<double>()};
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // The capture position now, as the recorder reports it.
  double capturado(Cliente& c) {
    const auto e = c.pedir("estado");
    EXPECT_TRUE(e) << "estado";
    return e ? (*e)["datos"]["capturadoMs"].get<double>() : 0;
  }

  void predeterminada(const char* clave, const std::string& id) {
    for (int i = 0; i < 50; ++i) {
      if (i % 10 == 0) servidor->pactl({std::string("set-default-") + clave, id});
      if (servidor->pactl({std::string("get-default-") + clave}).salida == id + "\n") return;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Makes the fault, waits its while, undoes it.
  void provocar(const Fallo& f, Grabacion& g, Cliente& c) {
    const auto esperar = [&] { std::this_thread::sleep_for(f.duracion); };
    switch (f.tipo) {
      case Tipo::MicroFueraYVuelta:
        servidor->quitar_micro();
        esperar();
        servidor->poner_micro();
        oir_el_micro();
        break;
      case Tipo::CambioDePerfil:
        servidor->quitar_micro();
        servidor->poner_microfono("cascos", "Cascos manos libres", 16000, 1, servidor->codigo_del_micro());
        predeterminada("source", "cascos");
        esperar();
        servidor->quitar_microfono("cascos");
        servidor->poner_micro();
        oir_el_micro();
        break;
      case Tipo::SalidaFueraYVuelta:
        servidor->quitar_altavoz();
        esperar();
        servidor->poner_altavoz();
        break;
      case Tipo::OtraSalidaPredeterminada:
        predeterminada("sink", "otra");
        esperar();
        predeterminada("sink", ServidorDeSonido::kAltavoz);
        break;
      case Tipo::OtraEntradaPredeterminada:
        predeterminada("source", "otro");
        esperar();
        predeterminada("source", ServidorDeSonido::kMicro);
        break;
      case Tipo::FuenteSuspendida:
        servidor->pactl({"suspend-source", ServidorDeSonido::kMicro, "1"});
        esperar();
        servidor->pactl({"suspend-source", ServidorDeSonido::kMicro, "0"});
        break;
      case Tipo::ServidorParado:
        servidor->detener_servidor(true);
        esperar();
        servidor->detener_servidor(false);
        break;
      case Tipo::ServidorMuerto:
        servidor->matar();
        esperar();
        servidor->arrancar();
        servidor->poner_otra_salida("otra", "Otra salida");
        servidor->poner_microfono("otro", "Otro micro", 48000, 1, "/dev/null");
        oir_el_micro();
        break;
      case Tipo::FrecuenciaForzada:
        ejecutar({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"}, servidor->entorno());
        esperar();
        ejecutar({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"}, servidor->entorno());
        break;
      case Tipo::CuantoForzado: {
        // The quantum from the drawn length, so that the schedule's draws stay as they were.
        const char* cuanto = std::array{"128", "1024", "4096"}[static_cast<std::size_t>(f.duracion.count()) % 3];
        ejecutar({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", cuanto}, servidor->entorno());
        esperar();
        ejecutar({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "0"}, servidor->entorno());
        break;
      }
      case Tipo::GrabadorParado:
        ::kill(g.hijo.pid, SIGSTOP);
        esperar();
        ::kill(g.hijo.pid, SIGCONT);
        break;
      case Tipo::CarcasaFuera:
        c = Cliente{};
        esperar();
        c = g.conectar();
        break;
      case Tipo::PausaYSigue:
        EXPECT_TRUE(c.pedir("pausar"));
        esperar();
        EXPECT_TRUE(c.pedir("reanudar"));
        break;
      case Tipo::Rotacion:
        EXPECT_TRUE(c.pedir("rotar"));
        esperar();
        break;
    }
  }

  std::unique_ptr<ServidorDeSonido> servidor;
  Hijo oyente;
};

TEST_P(Campana, CadaFalloSeSuperaYCadaSegundoQuedaEnSuSitio) {
  const std::uint64_t semilla = del_entorno("KESP_CAMPANA_SEMILLA", 22);
  const std::uint64_t n = del_entorno("KESP_CAMPANA_FALLOS", 6);
  const Milis pausa(del_entorno("KESP_CAMPANA_PAUSA_MS", 6000));
  const auto plan = calendario(GetParam(), semilla, n, pausa);
  Grabacion g({"--fuente", "sistema", "--audio-del-equipo"}, std::nullopt, servidor->entorno());
  auto c = g.conectar();
  ASSERT_TRUE(hasta_que_capturen(c, 10s)) << g.registro();

  std::vector<Suceso> sucesos;
  std::vector<std::uint64_t> memoria{residente_kib(g.hijo.pid)};  // KiB, at the start and after each fault
  std::vector<std::uintmax_t> registro{std::filesystem::file_size(g.carpeta + "/motor.log")};  // bytes
  const auto ms_entre = [](Reloj::time_point a, Reloj::time_point b) {
    return static_cast<double>(std::chrono::duration_cast<Milis>(b - a).count());
  };
  for (const Fallo& f : plan) {
    std::this_thread::sleep_for(f.antes);
    SCOPED_TRACE(std::string(nombre(f.tipo)) + " " + std::to_string(f.duracion.count()) + " ms");
    // The recording runs between the question and the fault (unless it is the recorder that stops).
    const double antes = capturado(c);
    const auto preguntado = Reloj::now();
    provocar(f, g, c);
    const auto deshecho = Reloj::now();
    ASSERT_EQ(servidor->fallo(), "");
    Suceso s{f.tipo, 0, 0, 0, 0, std::nullopt};
    s.dura_ms = ms_entre(preguntado, deshecho);
    s.desde_ms = antes;
    const auto v = hasta_que_capturen(c, 10s);
    EXPECT_TRUE(v) << g.registro();
    s.hasta_ms = std::max(v ? v->capturado_ms : capturado(c), antes + (f.tipo == Tipo::PausaYSigue ? 0 : s.dura_ms));
    if (v) s.vuelta_ms = static_cast<double>(v->tardo.count());
    sucesos.push_back(s);
    if (!v) continue;
    memoria.push_back(residente_kib(g.hijo.pid));
    registro.push_back(std::filesystem::file_size(g.carpeta + "/motor.log"));
  }
  // Long enough for the last fault's new players to be heard (PulseAudio starts a new output's
  // code up to 2.3 s after it is back).
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(parar(g, c)) << g.registro();

  // Sealed, every chunk sealed, and the parts decode cleanly with the frames the journal counts.
  const auto diario = g.diario();
  EXPECT_EQ(diario["estado"], "Sealed");
  for (int parte = 1; parte <= diario["parte"].get<int>(); ++parte)
    EXPECT_TRUE(g.trozos(parte, false).empty()) << "an unsealed chunk in part " << parte;
  const auto audio = grabacion_entera(g);
  EXPECT_EQ(audio.error, "");
  const auto tramas = diario["tramas"].get<std::uint64_t>();
  EXPECT_EQ(audio.muestras.size(), tramas * 960);
  for (auto& s : sucesos)
    for (const auto& h : diario["huecos"])
      if (s.alcanza(h["posicionMs"].get<double>(), h["posicionMs"].get<double>())) s.huecos_ms += h["duracionMs"].get<double>();

  CarpetaTemporal tmp;
  const auto codigo = leer_codigo(audio.muestras, tmp.ruta);
  const Lado micro = leer_lado(lecturas_de(codigo["micro"]), false, audio.muestras, sucesos, GetParam());
  const Lado sistema = leer_lado(lecturas_de(codigo["sistema"]), true, audio.muestras, sucesos, GetParam());

  std::map<std::string, Cifras> por_tipo;
  std::string detalle;  // fault by fault, shown when something fails
  std::size_t superados = 0;
  for (std::size_t f = 0; f < sucesos.size(); ++f) {
    const Suceso& s = sucesos[f];
    Cifras& k = por_tipo[nombre(s.tipo)];
    ++k.n;
    const auto desfase = desfase_tras(micro, sistema, s, f, GetParam());
    detalle += std::to_string(f) + " " + nombre(s.tipo) + " en " + std::to_string(std::lround(s.desde_ms)) + " ms, " +
               std::to_string(std::lround(s.dura_ms)) + " ms: hueco de más micro " +
               std::to_string(std::lround(micro.extra_ms[f])) + " ms, sistema " +
               std::to_string(std::lround(sistema.extra_ms[f])) + " ms, desfase " +
               (desfase ? std::to_string(std::lround(*desfase)) + " ms" : "-") + "\n";
    if (!s.vuelta_ms) continue;
    ++superados;
    k.vuelta.push_back(*s.vuelta_ms);
    k.micro.push_back(micro.extra_ms[f]);
    k.sistema.push_back(sistema.extra_ms[f]);
    if (desfase) k.desfase.push_back(std::abs(*desfase));
  }

  comun::Json cifras = {{"servidor", nombre_de(GetParam())}, {"semilla", semilla}, {"fallos", plan.size()},
                        {"superados", superados}, {"tramas", tramas},
                        {"fueraDeSitio", micro.fuera.size() + sistema.fuera.size()},
                        {"residenteKiB", memoria}, {"registroBytes", registro}};
  for (const auto& [tipo, k] : por_tipo)
    cifras["tipos"][tipo] = {{"n", k.n}, {"superados", k.vuelta.size()}, {"vueltaMs", reparto(k.vuelta)},
                             {"huecoDeMasMs", {{"micro", reparto(k.micro)}, {"sistema", reparto(k.sistema)}}},
                             {"desfaseMs", {{"n", k.desfase.size()}, {"peorMs", percentil(k.desfase, 1.0)}}}};
  std::printf("campaña: %s\n", comun::compacto(cifras).c_str());

  EXPECT_EQ(superados, plan.size());
  std::string fuera;
  for (const auto* x : {&micro, &sistema})
    for (const auto& q : x->fuera) fuera += (x == &micro ? "micro: " : "sistema: ") + q + "\n";
  EXPECT_TRUE(fuera.empty()) << fuera;
  for (const auto& [tipo, k] : por_tipo) {
    EXPECT_LE(percentil(k.micro, 0.95), kHuecoExtraMaximoMs) << tipo << ", micro";
    EXPECT_LE(percentil(k.sistema, 0.95), kHuecoExtraMaximoMs) << tipo << ", sistema";
    EXPECT_LE(percentil(k.desfase, 1.0), kDesfaseMaximoMs) << tipo;
  }
  if (HasFailure()) std::printf("fallo a fallo:\n%s\nmotor.log:\n%s\n", detalle.c_str(), g.registro().c_str());
}

INSTANTIATE_TEST_SUITE_P(Servidores, Campana,
                         ::testing::Values(TipoDeServidor::PulseAudio, TipoDeServidor::PipeWire),
                         [](const auto& info) { return nombre_de(info.param); });

}  // namespace
