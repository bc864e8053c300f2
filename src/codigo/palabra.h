// The test code played by the simulated sources and read back by "codigo": once per second and
// per channel, a 20-bit word (the second modulo 65536 and 4 check bits) sent as 25 ms tone
// bursts, the microphone's in the first half of the second, the computer audio's in the second.
#pragma once

#include <cstddef>
#include <cstdint>

namespace codigo {

inline constexpr std::uint32_t kFrecuencia = 48000;               // samples per second of the code
inline constexpr std::size_t kBits = 20;                           // bits per word
inline constexpr std::size_t kLargoBit = kFrecuencia / 40;         // 1200 samples, 25 ms
inline constexpr std::size_t kLargoPalabra = kBits * kLargoBit;    // 24000 samples, 500 ms

// The two tones of a channel, in Hz: one for a 0 bit, one for a 1 bit.
struct Tonos {
  double cero;
  double uno;
};

constexpr Tonos tonos(bool sistema) { return sistema ? Tonos{2600.0, 3000.0} : Tonos{1000.0, 1400.0}; }

// Where in its second a channel's word starts.
constexpr std::size_t inicio_de_ventana(bool sistema) { return sistema ? kLargoPalabra : 0; }

// The top 4 bits of Knuth's multiplicative hash of the 16-bit second.
constexpr std::uint32_t comprobacion(std::uint32_t s16) {
  return static_cast<std::uint32_t>(s16 * 2654435761u) >> 28;
}

// The word of a second: its 16 low bits followed by their check; sent most significant first.
constexpr std::uint32_t palabra(std::uint64_t segundo) {
  const auto s16 = static_cast<std::uint32_t>(segundo & 0xFFFF);
  return (s16 << 4) | comprobacion(s16);
}

}  // namespace codigo
