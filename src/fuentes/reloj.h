// The capture loop's clock; tests drive one by hand so that seconds of watching take no time.
#pragma once

#include <chrono>

namespace fuentes::captura {

struct Reloj {
  using Instante = std::chrono::steady_clock::time_point;
  virtual ~Reloj() = default;
  // Safe from any thread: audio callbacks stamp their deliveries with it.
  virtual Instante ahora() = 0;
  virtual void dormir(std::chrono::milliseconds d) = 0;
};
Reloj& reloj_real();

}  // namespace fuentes::captura
