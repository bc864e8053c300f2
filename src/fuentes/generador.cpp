/*
 * Turns a running sample index into the test code's tone; index and phase carry over between
 * calls, so splitting the timeline into blocks of other sizes does not change the signal.
 */
#include "fuentes/generador.h"

#include <cmath>
#include <numbers>

#include "codigo/palabra.h"

namespace fuentes {

void Generador::generar(std::span<float> bloque) {
  const codigo::Tonos t = codigo::tonos(sistema);
  const std::size_t inicio = codigo::inicio_de_ventana(sistema);
  for (float& x : bloque) {
    const std::uint64_t segundo = n / codigo::kFrecuencia;
    const std::uint64_t p = n % codigo::kFrecuencia;
    ++n;
    if (p < inicio || p >= inicio + codigo::kLargoPalabra) {
      x = 0.0f;
      continue;
    }
    const std::size_t j = (p - inicio) / codigo::kLargoBit;
    // The most significant bit plays first: j = 0 shifts by kBits - 1.
    const bool uno = (codigo::palabra(segundo) >> (codigo::kBits - 1 - j)) & 1u;
    fase += (uno ? t.uno : t.cero) / codigo::kFrecuencia;
    fase -= std::floor(fase);
    x = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * fase));
  }
}

}  // namespace fuentes
