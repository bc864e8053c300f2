// What a device's audio callback works with: the input its samples go to, a buffer for the mono
// mix of one callback, and counters the capture loop reads to tell a live device from one that
// delivers nothing or only silence. One per opened device; the loop frees it only after the
// platform has stopped calling back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mezclador/entrada.h"

namespace fuentes::captura {

// One buffer of a callback as the system hands it over: interleaved 32-bit floats.
struct Bufer {
  const float* datos = nullptr;
  std::uint32_t canales = 0;
  std::uint32_t bytes = 0;  // size of `datos` in bytes
};

struct Contexto {
  static constexpr std::size_t kTramasReservadas = 8192;

  std::shared_ptr<mezclador::Entrada> entrada;
  std::vector<float> mezcla;                  // reserved at creation, grows only for bigger callbacks
  std::atomic<std::uint64_t> total{0};        // frames received since the device was opened
  std::atomic<std::uint64_t> ultimo_sonido{0};// `total` after the last callback that held a non-zero sample
  std::atomic<bool> con_sonido{false};        // some callback since the opening held a non-zero sample

  explicit Contexto(std::shared_ptr<mezclador::Entrada> e) : entrada(std::move(e)) {
    mezcla.reserve(kTramasReservadas);
  }
};

// The callback's work on the platform's audio thread: the average of every channel of every
// buffer, pushed into the input as mono. Allocates only for a callback bigger than any before;
// takes no lock but the input's.
void al_llegar(Contexto& c, std::span<const Bufer> buferes);

}  // namespace fuentes::captura
