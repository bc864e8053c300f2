/*
 * Sets up one libopus encoder and feeds it frames. nuevo makes its library calls through the
 * Biblioteca table and stores the table's destroy function in the deleter, so a handle is freed by
 * the library that made it. codificar and reiniciar call libopus directly on that handle.
 */
#include "opus/codificador.h"

#include <opus/opus.h>

#include <fmt/format.h>

namespace opus {
namespace {

OpusEncoder* crear_48k_mono(int* error) { return opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, error); }
// opus_encoder_ctl is variadic; the wrapper gives it the fixed signature the table's pointer
// needs.
int fijar_entero(OpusEncoder* e, int peticion, int valor) { return opus_encoder_ctl(e, peticion, valor); }
int leer_lookahead(OpusEncoder* e, std::int32_t* valor) { return opus_encoder_ctl(e, OPUS_GET_LOOKAHEAD(valor)); }

}  // namespace

const Biblioteca& Biblioteca::libopus() {
  static const Biblioteca b{crear_48k_mono, fijar_entero, leer_lookahead, opus_encoder_destroy};
  return b;
}

std::expected<Codificador, std::string> Codificador::nuevo(const Biblioteca& lib) {
  int error = 0;
  OpusEncoder* e = lib.crear(&error);
  if (e == nullptr || error != 0) {
    if (e != nullptr) lib.destruir(e);  // a handle with an error is still ours to free
    return std::unexpected(fmt::format("opus_encoder_create: {}", error));
  }
  // From here the unique_ptr owns the handle, so the error returns below free it.
  Codificador c{std::unique_ptr<OpusEncoder, Destruir>(e, Destruir{lib.destruir}), 0};
  // With VBR off, 48000 bit/s over 20 ms makes each packet 120 bytes.
  for (const auto& [peticion, valor] : {std::pair{OPUS_SET_BITRATE_REQUEST, 48000}, {OPUS_SET_VBR_REQUEST, 0}}) {
    if (const int r = lib.fijar(e, peticion, valor); r != 0)
      return std::unexpected(fmt::format("opus_encoder_ctl({}): {}", peticion, r));
  }
  std::int32_t la = 0;
  if (const int r = lib.lookahead(e, &la); r != 0) return std::unexpected(fmt::format("OPUS_GET_LOOKAHEAD: {}", r));
  // The range check comes before the cast, which would silently wrap a larger value.
  if (la < 0 || la > 65535) return std::unexpected(fmt::format("lookahead {}", la));
  c.lookahead = static_cast<std::uint16_t>(la);
  return c;
}

int Codificador::codificar(std::span<const float, kMuestrasPorTrama> muestras,
                           std::span<std::uint8_t, kPaqueteMaximo> paquete) {
  return opus_encode_float(encoder.get(), muestras.data(), kMuestrasPorTrama, paquete.data(), kPaqueteMaximo);
}

void Codificador::reiniciar() { opus_encoder_ctl(encoder.get(), OPUS_RESET_STATE); }

}  // namespace opus
