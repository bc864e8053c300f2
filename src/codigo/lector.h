// The reader of the test code: finds every code word of one channel in mono 48000 Hz samples
// (a decoded recording) and reports the second it carries and where it starts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "comun/json.h"

namespace codigo {

// One decoded word.
struct Lectura {
  std::uint64_t segundo = 0;   // the 16-bit second number of the word
  std::uint64_t posicion = 0;  // index of the word's first sample
  bool sistema = false;        // the channel searched
  bool operator==(const Lectura&) const = default;
};

// The word measured at one position and the sum of its bits' stronger-tone powers.
struct Sonda {
  std::uint32_t palabra = 0;
  double puntuacion = 0;
};

// Measures the 20 bits of a word starting at sample `a`. Absent when the word does not fit,
// or when a bit has no clearly dominant tone of the channel (or a power that is not finite).
std::optional<Sonda> sondear(std::span<const float> muestras, std::size_t a, bool sistema);

// Every word of the channel with a valid check, in file order.
std::vector<Lectura> lecturas(std::span<const float> muestras, bool sistema);

// The same as JSON objects {"ms": position in whole milliseconds, "segundo": n}.
comun::Json leer(std::span<const float> muestras, bool sistema);

}  // namespace codigo
