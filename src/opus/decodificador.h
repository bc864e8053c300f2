// The Opus decoder that reads a recording's packets back (48000 Hz mono), for tools that look
// at what was recorded; the recorder itself never decodes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "opus/codificador.h"

struct OpusDecoder;

namespace opus {

// The longest packet duration Opus allows: 120 ms at 48 kHz.
inline constexpr int kMuestrasMaximas = 5760;

struct Decodificador {
  struct Destruir {
    void operator()(OpusDecoder* d) const;
  };
  std::unique_ptr<OpusDecoder, Destruir> decoder;

  // The error is libopus's text.
  static std::expected<Decodificador, std::string> nuevo();

  // opus_decode_float of one packet into `muestras`: the samples decoded, or a negative libopus
  // error code. An empty packet asks for concealment of one 20 ms frame.
  int decodificar(std::span<const std::uint8_t> paquete, std::span<float, kMuestrasMaximas> muestras);

  // OPUS_RESET_STATE: a new part is a new stream.
  void reiniciar();
};

}  // namespace opus
