// A power-cut campaign: one real recording (simulated sources, a pause, a rotation, a spell of
// full disk) on the power-cut filesystem, cut at many points while it runs; then every cut state
// is sealed with "sellar", and a copy of it resumed with "grabar --reanudar" and stopped, and
// both are checked against what the recorder promises.
//
// Where the cuts land: around every operation of each journal save until the next synced
// cluster (the seal of a chunk: fsync of the last cluster, the journal's temporary file, its
// fsync, its rename, the folder sync, the chunk's rename and its folder sync, the next chunk's
// creation and first cluster); around every operation from start-up, and from the making of a
// new part folder, until the next journal save; and at seeded random moments. Each point gives
// a whole cut and, by seed, torn ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "apagon/apagon.h"

namespace apagon {

using Reloj = std::chrono::steady_clock;

// Which operations a cut state belongs to.
enum class Ventana {
  arranque,   // start-up until the first journal save after the first synced audio
  sello,      // a journal save that counted a chunk, until the next synced cluster
  parte,      // a journal save after which a new part folder was made, until the next save
  guardado,   // any other journal save
  azar,       // a seeded random moment
};
const char* nombre(Ventana v);

struct EstadoDeCorte {
  std::string nombre;
  std::filesystem::path carpeta;  // the recording folder as the cut left it
  Reloj::time_point cuando;
  Ventana ventana = Ventana::azar;
  int numero_de_ventana = 0;  // 0 for the first window of its kind
  Perdida perdida = Perdida::entera;
  std::uint64_t audio_sincronizado = 0;  // fsyncs of chunk files before the cut
};

// The recorder's capture position, polled through the control channel.
struct Muestra {
  Reloj::time_point cuando;
  std::uint64_t capturado_ms = 0;
  std::uint64_t retenido_ms = 0;
};

// What the driver did and saw: the checks judge a cut state against it.
struct Historia {
  std::vector<Muestra> muestras;
  std::vector<std::uint64_t> pausas_ms;  // capture positions at which the recording paused
};

struct Plan {
  std::uint64_t semilla = 1;
  int aleatorios = 40;          // random cut points
  int parciales_por_punto = 2;  // torn cuts per point of a window, besides the whole one
  bool todas_las_ventanas = false;  // every journal save; otherwise start-up, first seal, parts
  std::chrono::milliseconds duracion{36000};
};

// The outcome of the checks on one cut state.
struct Resultado {
  std::string nombre;
  std::vector<std::string> fallos;   // empty: every check passed
  bool con_diario = false;           // the cut left a journal
  std::int64_t perdida_min_ms = 0;   // audio captured before the cut and not recovered, at least
  std::int64_t perdida_max_ms = 0;   // ... at most (the polls bracket the cut)
  std::int64_t cota_ms = 0;          // what the design allows to be lost at that moment
  std::uint64_t recuperado_ms = 0;
};

struct Informe {
  int puntos = 0;     // cut states of the chosen windows and random moments
  int distintos = 0;  // states with different contents, each checked
  std::map<Ventana, int> puntos_por_ventana;
  std::map<Ventana, int> ventanas;  // windows seen, by kind
  double corte_maximo_ms = 0;       // the longest the recorder stood still for one cut
  double cortes_ms = 0;             // and for all of them
  std::vector<Resultado> resultados;
  std::string error;  // the run itself failed
};

// Records on the mounted filesystem `sistema` (mounted on `punto`), cutting into `cortes`, and
// checks every distinct cut state. `en_paralelo` states are checked at a time.
Informe campana(Sistema& sistema, const std::filesystem::path& punto, const std::filesystem::path& cortes,
                const Plan& plan, int en_paralelo = 2);

// The loss at one cut, given what sealing its state recovered (`r.recuperado_ms`): filled into
// `r`, with a failure when it exceeds the bound.
void medir_perdida(const EstadoDeCorte& corte, const Historia& historia, Resultado& r);

// The checks on one cut state; `temporal` is a scratch folder of its own.
Resultado comprobar(const EstadoDeCorte& corte, const Historia& historia, const std::filesystem::path& temporal);

}  // namespace apagon
