// What a device's audio callback works with: the input its samples go to, a buffer for the mono
// mix of one callback, and counters the capture loop reads to tell a live device from one that
// delivers nothing or only silence. One per opened device; the loop frees it only after the
// platform has stopped calling back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuentes/reloj.h"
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
  // Channels weighed one by one; an input with more is averaged.
  static constexpr std::size_t kCanalesPesados = 32;

  std::shared_ptr<mezclador::Entrada> entrada;
  // Each channel weighed by its share of the power (a microphone on one input of a many-input
  // interface keeps its level; a stereo microphone too), else the plain average (what the
  // computer plays: its channels are one mix).
  const bool por_canal = false;
  std::vector<float> mezcla;                  // reserved at creation, grows only for bigger callbacks
  std::atomic<std::uint64_t> total{0};        // frames received since the device was opened
  std::atomic<std::uint64_t> ultimo_sonido{0};// `total` after the last callback that held a non-zero sample
  std::atomic<bool> con_sonido{false};        // some callback since the opening held a non-zero sample
  // When frames last arrived, on `reloj` (ticks since its epoch; 0 before any): the loop sleeps
  // until a device could have been silent too long instead of looking every few hundred ms.
  Reloj* const reloj = nullptr;
  std::atomic<Reloj::Instante::rep> llegada{0};
  // Weighing, on the audio thread only: smoothed power per channel and the last weights.
  std::array<float, kCanalesPesados> potencia{};
  std::array<float, kCanalesPesados> peso{};
  std::uint32_t canales_pesados = 0;          // channels the weights are for; 0 before the first

  explicit Contexto(std::shared_ptr<mezclador::Entrada> e, bool por_canal = false, Reloj* reloj = nullptr)
      : entrada(std::move(e)), por_canal(por_canal), reloj(reloj) {
    mezcla.reserve(kTramasReservadas);
  }
};

// The callback's work on the platform's audio thread: every channel of every buffer mixed down
// to mono (weighed or averaged, see `por_canal`) and pushed into the input; the first frames
// after the opening set the input's state to "capturando". Allocates only for a callback bigger
// than any before; takes no lock but the input's.
void al_llegar(Contexto& c, std::span<const Bufer> buferes);

}  // namespace fuentes::captura
