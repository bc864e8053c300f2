// One pass of the simulated source's thread, apart from its sleep: produce what the source's
// clock says is due since the thread started, and deliver it unless a cut is running. The
// clock is an argument, so that tests can drive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "fuentes/generador.h"
#include "mezclador/entrada.h"

namespace fuentes {

struct Emisor {
  Generador codigo;
  double factor = 1.0;         // 1 + ppm × 10⁻⁶: samples per real sample period
  std::uint64_t producido = 0; // samples of the timeline generated since the thread started
  bool cortado = false;        // a cut was running at the last pass
  std::vector<float> bufer;    // reused across passes

  // The code resumes at the second `desfase_ms` after the origin; the clock runs fast by `ppm`.
  Emisor(bool sistema, std::uint64_t desfase_ms, double ppm);

  // Samples due `t` after the thread started: floor(t × 48000 × factor), saturating.
  std::uint64_t debido(std::chrono::nanoseconds t) const;

  // `t`: time since the thread started; `cortar_hasta_ms`: end of the current cut on that clock.
  // Generates in blocks of at most one second and stops early once `parar` is set, so that a
  // huge clock error cannot keep the thread from ending.
  void pasar(std::chrono::nanoseconds t, std::uint64_t cortar_hasta_ms, mezclador::Entrada& entrada,
             const std::atomic<bool>* parar = nullptr);
};

}  // namespace fuentes
