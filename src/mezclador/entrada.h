// The meeting point of one audio source and the engine: a ring that always keeps the newest
// 5 s of the source's mono samples, with their rate, the stream's generation and the source's
// state byte. The producer (capture callback or simulated thread) never waits for the engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "mezclador/anillo.h"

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

  // Guards `anillo` and nothing else; holders never block while holding it.
  mutable std::mutex cerrojo;
  Anillo anillo;
  // Stream (re)starts since creation. Its advance publishes the store of `frecuencia`.
  std::atomic<std::uint64_t> generacion{0};
  std::atomic<std::uint32_t> frecuencia{0};
  std::atomic<std::uint8_t> estado{kParada};
  // Samples ever handed to `empujar`, kept or not: the engine compares its growth with time.
  std::atomic<std::uint64_t> empujadas{0};

  // A new, empty input shared by a source, its thread and the engine's channel.
  static std::shared_ptr<Entrada> nueva() { return std::make_shared<Entrada>(); }

  // The source (re)starts its stream at this rate: empties the ring, stores the rate, advances
  // the generation, and sets the state to "capturando".
  void abrir(std::uint32_t frecuencia);
  // Appends a block, dropping the oldest samples beyond 5 s of the current rate. Samples that
  // are not finite (NaN, infinities) enter as silence.
  // Real-time safe: waits only for the ring's lock; allocates only while the ring grows.
  void empujar(std::span<const float> muestras);
  // Samples held right now.
  std::size_t pendientes() const;
  // Allocates the whole ring for the current rate, so that the producer never allocates.
  void reservar();
  // Drops everything held (the engine does this while the computer audio is switched off).
  void vaciar();

  // The ring's limit at the current rate: 5 s, or 5 samples while the rate is 0.
  std::size_t capacidad() const;
};

}  // namespace mezclador
