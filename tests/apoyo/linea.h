// Reading a recording's timeline back: its parts decoded by ffmpeg, the test code's seconds
// and where they sit in the decoded audio.
#pragma once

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

// The test code of each channel in the decoded recording, every part in order.
struct Codigos {
  std::vector<Lectura> micro, sistema;
};
Codigos codigos(const Grabacion& g);

}  // namespace apoyo
