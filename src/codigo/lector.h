// The reader of the test code: finds every code word of one channel in mono 48000 Hz samples
// (a decoded recording) and reports the second it carries and where it starts.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Every word of the channel (`sistema` false: the microphone's code; true: the computer
// audio's) with a valid check, in order.
std::vector<Lectura> lecturas(std::span<const float> muestras, bool sistema);
// The same over the bytes of consecutive little-endian 32-bit floats, as a file holds them; a
// trailing remainder of fewer than 4 bytes is ignored.
std::vector<Lectura> lecturas(std::span<const std::byte> flotantes_le, bool sistema);

// The readings as JSON objects {"ms": position in whole milliseconds, "segundo": n}.
comun::Json leer(std::span<const float> muestras, bool sistema);
comun::Json leer(std::span<const std::byte> flotantes_le, bool sistema);

}  // namespace codigo
