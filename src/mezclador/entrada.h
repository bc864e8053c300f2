// The meeting point of one audio source and the engine: a queue that always keeps the newest
// 5 s of the source's mono samples, with their rate, the stream's generation and the source's
// state byte. The producer (capture callback or simulated thread) never waits for the engine:
// its side takes no lock (see cola.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "mezclador/cola.h"

namespace mezclador {

// Source states, as the status snapshot names them.
enum : std::uint8_t {
  kParada = 0,
  kCapturando = 1,
  kReconectando = 2,
  kSinPermiso = 3,
  kNoDisponible = 4,
};

struct Entrada {
  static constexpr std::size_t kSegundos = 5;

  // One producer (the source's callback or thread, and `abrir`), one consumer (the engine).
  Cola cola{kSegundos};
  // Stream (re)starts since creation. Its advance publishes the store of `frecuencia`.
  std::atomic<std::uint64_t> generacion{0};
  std::atomic<std::uint32_t> frecuencia{0};
  std::atomic<std::uint8_t> estado{kParada};
  // Samples ever handed to `empujar`, kept or not: the engine compares its growth with time.
  std::atomic<std::uint64_t> empujadas{0};
  // When the newest samples arrived (steady clock, ns; 0 before any), and how many came with
  // them: pushes that arrive much faster than they last are one delivery. The reader starts a fresh stream from
  // these. Both are stored before the samples they describe, so a reader that sees the samples
  // sees these too.
  std::atomic<std::int64_t> llegada_ns{0};
  std::atomic<std::uint32_t> entrega{0};

  // A new, empty input shared by a source, its thread and the engine's channel.
  static std::shared_ptr<Entrada> nueva() { return std::make_shared<Entrada>(); }

  // Producer side.
  // The source (re)starts its stream at this rate: empties the queue, stores the rate, advances
  // the generation, and sets the state to "capturando". Allocates the queue's storage when the
  // rate is the highest yet: called before the stream's callback starts, never from it.
  void abrir(std::uint32_t frecuencia);
  // Appends a block, dropping the oldest samples beyond 5 s of the current rate. Samples that
  // are not finite (NaN, infinities) enter as silence.
  // Real-time safe: no lock, no allocation, no system call.
  void empujar(std::span<const float> muestras);
  // The same, for samples that arrived at `llegada` (a source that keeps its own clock).
  void empujar(std::span<const float> muestras, std::chrono::steady_clock::time_point llegada);

  // Consumer side (the engine).
  // Samples held right now.
  std::size_t pendientes() const { return cola.pendientes(); }
  // Moves the destino.size() oldest samples into `destino`; false, and nothing moved, when
  // fewer are held.
  bool sacar(std::span<float> destino) { return cola.sacar(destino); }
  // Drops the `n` oldest samples (all when fewer are held); returns how many went.
  std::size_t descartar(std::size_t n) { return cola.descartar(n); }
  // Drops everything held (the engine does this while the computer audio is switched off).
  void vaciar() { cola.vaciar(); }

  // The queue's limit at the current rate: 5 s, or 5 samples while the rate is 0.
  std::size_t capacidad() const;

 private:
  // Producer side: the arrival of the previous push and the samples of its delivery so far.
  std::int64_t ultima_ns_ = 0;
  std::uint32_t entrega_ = 0;
};

}  // namespace mezclador
