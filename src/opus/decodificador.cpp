/*
 * Turns Opus packets into 48000 Hz mono floats with one libopus decoder, whose state carries over
 * from packet to packet until reiniciar clears it.
 */
#include "opus/decodificador.h"

#include <opus/opus.h>

namespace opus {

void Decodificador::Destruir::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

std::expected<Decodificador, std::string> Decodificador::nuevo() {
  int error = OPUS_OK;
  OpusDecoder* d = opus_decoder_create(48000, 1, &error);
  if (!d || error != OPUS_OK) {
    if (d) opus_decoder_destroy(d);
    return std::unexpected(std::string(opus_strerror(error)));
  }
  Decodificador r;
  r.decoder.reset(d);
  return r;
}

int Decodificador::decodificar(std::span<const std::uint8_t> paquete, std::span<float, kMuestrasMaximas> muestras) {
  // For a null packet the frame size tells libopus how much audio to conceal; passing the buffer's
  // 5760 would produce 120 ms instead of 20.
  if (paquete.empty()) return opus_decode_float(decoder.get(), nullptr, 0, muestras.data(), kMuestrasPorTrama, 0);
  return opus_decode_float(decoder.get(), paquete.data(), static_cast<opus_int32>(paquete.size()), muestras.data(),
                           kMuestrasMaximas, 0);
}

void Decodificador::reiniciar() { opus_decoder_ctl(decoder.get(), OPUS_RESET_STATE); }

}  // namespace opus
