// An asynchronous resampler with a fixed output: every call writes exactly 960 frames and
// consumes exactly the input frames that `necesita` announced. 4-point cubic (Lagrange)
// interpolation at a fractional position computed per output frame, so any ratio works; the
// last input frames are kept as history, so consecutive chunks join without a seam.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mezclador {

class Remuestreador {
 public:
  static constexpr std::size_t kSalida = 960;

  // `razon` = output rate / input rate, positive and finite; the ratio may later move within
  // razon / cambio_maximo .. razon × cambio_maximo.
  Remuestreador(double razon, double cambio_maximo);

  // Input frames the next call of `procesar` consumes.
  std::size_t necesita() const { return necesita_; }
  // An upper bound of necesita() over the life of the resampler, for reserving buffers.
  std::size_t necesita_maximo() const;
  // The ratio the next chunk ends at (as held, to about 1e-10).
  double razon() const;
  double razon_base() const { return razon_base_; }

  // Asks for a new ratio, reached by a linear ramp of the step across the next chunk.
  // False, and nothing changes, when it is not finite or outside the allowed range.
  bool pedir_razon(double razon);

  // Consumes the first necesita() frames of `entrada` and writes `salida`. False, and nothing
  // consumed or written, when `entrada` holds fewer frames than that.
  // Allocates nothing once the first chunk at the largest step has been processed.
  bool procesar(std::span<const float> entrada, std::span<float, kSalida> salida);

 private:
  static constexpr std::size_t kHistoria = 4;  // frames kept from one chunk for the next

  // Positions and steps are fixed-point numbers of input frames with 32 fractional bits: the
  // sums are exact, so the need announced and the frames then read agree to the last bit.
  static constexpr int kBitsFraccion = 32;

  // Position of output frame k of the next chunk, in frames of [history, input].
  std::int64_t posicion(std::int64_t k) const;
  std::int64_t rampa() const;  // step increment per output frame across the next chunk
  // Whether output frame k of the next chunk reads from floor(p_0) + k for every k.
  bool contiguo() const;
  void calcular_necesita();

  double razon_base_;
  double paso_minimo_, paso_maximo_;  // input frames per output frame allowed
  std::int64_t paso_ = 0;             // step at the start of the next chunk
  std::int64_t paso_pedido_ = 0;      // step requested for its end
  std::int64_t inicio_ = 0;           // position of its first output frame
  std::size_t necesita_ = 0;
  std::vector<float> trabajo_;        // history followed by the chunk's input
  struct Vecinos {                    // per output frame: its four input frames and fraction
    std::array<float, kSalida> a, b, c, d, t;
  } vecinos_;
};

}  // namespace mezclador
