// Turns one source's input into 20 ms frames at 48000 Hz for the engine: takes what one frame
// needs from the input's ring, resamples it, and nudges the ratio so that about 100 ms stay
// buffered (on average over the source's deliveries) while the source's clock and the engine's
// drift apart. Engine thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mezclador/entrada.h"
#include "mezclador/remuestreador.h"

namespace mezclador {

inline constexpr std::uint32_t kFrecuenciaDeSalida = 48000;
inline constexpr std::size_t kMuestrasPorTrama = 960;  // 20 ms at 48000 Hz

struct Canal {
  std::shared_ptr<Entrada> entrada;
  // Generation of the input the resampler was built for; all bits set before the first read.
  std::uint64_t generacion = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t frecuencia = 0;  // input rate of the current stream
  std::optional<Remuestreador> remuestreador;  // absent while the input rate is unusable
  std::vector<float> acumulado;  // the input of one frame; keeps its capacity
  double correccion = 1.0;       // relative ratio correction, within 0.999..1.001 in practice
  bool cebado = false;           // the start-up reserve was buffered; delivering
  // Input samples dropped by trims since the engine last looked (it logs and clears them):
  // captured audio, which must not vanish without a word.
  std::uint64_t recortadas = 0;
  // Reads since the last trim: a burst that arrives in a few deliveries is trimmed a few times
  // in a row within this many (300 ms), and said once when it has passed.
  static constexpr std::uint32_t kTramasDeRafaga = 15;
  std::uint32_t desde_el_recorte = UINT32_MAX;

  explicit Canal(std::shared_ptr<Entrada> entrada) : entrada(std::move(entrada)) {}

  // Fills `salida` with the next 20 ms of the input at 48000 Hz and returns true; returns
  // false with 960 zeros while priming, on an underrun, or without a usable input rate.
  // `recortar` lets it cut a level grown 300 ms beyond 100 ms back to 100 ms (false while
  // catching up, and for frames due before the newest: the samples they need are no backlog).
  // `vence` is when the frame fell due, on the clock the input's arrivals are stamped with (by
  // default, when its newest samples arrived): a frame read in a batch with later ones starts,
  // trims and steers as if read on time.
  // Allocates nothing in steady state: only a new stream builds a new resampler.
  bool leer(std::span<float, kMuestrasPorTrama> salida, bool recortar,
            std::optional<std::chrono::steady_clock::time_point> vence = std::nullopt);

  // The level the steering holds at 100 ms, in input samples (see canal.cpp).
  std::int64_t nivel(std::size_t hay, std::optional<std::chrono::steady_clock::time_point> vence) const;
  // Zeros of input that start a fresh stream in this frame, or nothing while it is too early.
  std::optional<std::size_t> arranque(std::size_t hay, std::optional<std::chrono::steady_clock::time_point> vence) const;
  // Input samples the next delivered frame takes; 0 without a resampler.
  std::size_t necesita() const { return remuestreador ? remuestreador->necesita() : 0; }
  // Primed, and reading the stream the input carries now (not one it replaced since).
  bool al_dia() const { return cebado && generacion == entrada->generacion.load(std::memory_order_acquire); }
  // The input held, in whole output frames; 0 without a usable rate.
  std::uint64_t tramas_pendientes() const {
    if (frecuencia == 0) return 0;
    return static_cast<std::uint64_t>(entrada->pendientes()) * kFrecuenciaDeSalida / frecuencia / kMuestrasPorTrama;
  }
};

}  // namespace mezclador
