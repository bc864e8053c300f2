// Reading a recording's timeline back: its parts decoded by ffmpeg, the test code's seconds
// and where they sit in the decoded audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apoyo/grabacion.h"
#include "comun/json.h"

namespace apoyo {

// Stops the recording with "parar" and waits for the process; true when the command was
// accepted and the run ended with status 0 (otherwise the test has been failed already).
bool parar(Grabacion& g, Cliente& c);

// Decoded audio of files concatenated in order; `error` holds whatever ffmpeg complained about
// (its status and standard error), empty when it decoded cleanly.
struct Audio {
  std::vector<float> muestras;
  std::string error;
};
Audio decodificar_limpio(const std::vector<std::string>& archivos, const std::string& temporal);

// The whole recording on the timeline of its capture position: each part decoded and padded at
// its end to whole frames (the decoder drops a part's pre-skip there, the encoder's lookahead),
// so that sample i of it is the audio captured at i / 48 ms. `error` names the parts ffmpeg
// complained about.
Audio grabacion_entera(const Grabacion& g);

// Wall-clock ms of a chunk's first frame, from its name "{indice}-{capturadoEnMs}.webm".
std::uint64_t capturado_en(const std::string& ruta);

// One second of the test code: its number and where its word starts in the decoded audio.
struct Lectura {
  std::uint64_t segundo = 0;
  double ms = 0;
};
std::vector<Lectura> lecturas_de(const comun::Json& lista);  // "micro" or "sistema" of "codigo"

// How far a second's word may sit from 1000 ms after the one before. The reader places a word
// within about 5 ms of its start (its guard at each end of a bit) on a 1.25 ms grid rounded down
// to whole ms, so two readings are within 12 ms of each other's ideal distance; the drift
// correction bends the time scale by at most 0.1 % (1 ms a second), and the codec blurs the
// edges of the tone bursts by a millisecond or two.
inline constexpr double kSeparacionToleranciaMs = 15.0;

// How the seconds follow one another: each the next of the one before, the spread of the
// distance between neighbours, and the straight line through all of them (ms per second, and
// the farthest reading from it).
struct Continuidad {
  bool consecutivos = true;
  std::uint64_t primero = 0, ultimo = 0;
  double minimo_ms = 0, maximo_ms = 0;
  double pendiente_ms = 0, residuo_ms = 0;
};
Continuidad continuidad(const std::vector<Lectura>& lecturas);

// Where the code time skips: between readings `antes` and `antes + 1` the audio lacks
// `salto_ms` of the code (seconds × 1000 minus the decoded distance), beyond `umbral_ms`.
struct Salto {
  std::size_t antes = 0;
  double salto_ms = 0;
};
std::vector<Salto> saltos(const std::vector<Lectura>& lecturas, double umbral_ms);

// The computer audio's word of a second against the microphone's, over the seconds both have.
struct Desfase {
  std::size_t parejas = 0;
  double minimo_ms = 0, maximo_ms = 0;
};
Desfase desfase_entre(const std::vector<Lectura>& micro, const std::vector<Lectura>& sistema);

// How many seconds reading `b` comes after reading `a` when it sits at its place: k seconds on
// (modulo `ciclo`, the length of a looping player's code) at k × 1000 ms within `tolerancia_ms`;
// 0 when it does not.
std::uint64_t segundos_entre(const Lectura& a, const Lectura& b, std::uint64_t ciclo, double tolerancia_ms);

// One player's code as it should sound in the recording: the word of its second u (counted from
// its first second on, without wrapping) at `origen_ms` + 1000 × u, carrying u modulo `ciclo`.
struct Pauta {
  bool sistema = false;
  double origen_ms = 0;
  std::uint64_t ciclo = 65536;
};

// Whether bit `bit` (0–19) of second u's word sounds where `p` puts it, by the reader's own test
// (the right tone at least 0.5 and 8 times the other) on the bit's middle 10 ms: an origin known
// to ±7 ms still measures that bit alone.
bool suena(const std::vector<float>& muestras, const Pauta& p, std::int64_t u, std::size_t bit);
// Where the code stops sounding from second u's word on: the start of its first bit that does
// not sound, or `hasta_ms` when every bit before it does.
double primer_silencio(const std::vector<float>& muestras, const Pauta& p, std::int64_t u, double hasta_ms);
// The same backwards from the word before second u's: the end of the last bit that does not
// sound, or `desde_ms` when every bit after it does (and at the player's first second, which has
// nothing before it).
double ultimo_silencio(const std::vector<float>& muestras, const Pauta& p, std::int64_t u, double desde_ms);

// The test code of each channel in the whole recording (`grabacion_entera`).
struct Codigos {
  std::vector<Lectura> micro, sistema;
};
Codigos codigos(const Grabacion& g);

}  // namespace apoyo
