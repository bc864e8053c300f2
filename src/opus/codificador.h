// The Opus encoder of a recording run: 48000 Hz mono, 20 ms frames, constant 48 kbit/s. Its
// lookahead is the pre-skip that every stream header declares.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

struct OpusEncoder;

namespace opus {

inline constexpr int kMuestrasPorTrama = 960;
inline constexpr int kPaqueteMaximo = 1275;
inline constexpr std::uint16_t kPreskipPorOmision = 312;  // what libopus reports at 48 kHz

// The library calls `nuevo` makes; replaceable so a test can drive every failure path.
struct Biblioteca {
  OpusEncoder* (*crear)(int* error);                       // 48000 Hz, 1 channel, AUDIO
  int (*fijar)(OpusEncoder*, int peticion, int valor);     // a SET request with one int
  int (*lookahead)(OpusEncoder*, std::int32_t* valor);     // OPUS_GET_LOOKAHEAD
  void (*destruir)(OpusEncoder*);
  static const Biblioteca& libopus();
};

struct Codificador {
  struct Destruir {
    void (*destruir)(OpusEncoder*) = nullptr;
    void operator()(OpusEncoder* e) const { destruir(e); }
  };
  std::unique_ptr<OpusEncoder, Destruir> encoder;  // destroyed exactly once, with its owner
  std::uint16_t lookahead = 0;                     // samples at 48 kHz

  // Creates and configures the encoder; the error is the text to log ("opus: {}").
  static std::expected<Codificador, std::string> nuevo(const Biblioteca& lib = Biblioteca::libopus());

  // opus_encode_float of one 960-sample frame into `paquete` (room for 1275 bytes): the packet
  // length, or a negative libopus error code.
  int codificar(std::span<const float, kMuestrasPorTrama> muestras,
                std::span<std::uint8_t, kPaqueteMaximo> paquete);

  // OPUS_RESET_STATE at a new part; its result does not matter.
  void reiniciar();
};

}  // namespace opus
