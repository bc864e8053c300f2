// The mix of one 20 ms frame: levels, echo ducking, muting and the peak limiter. Pure arithmetic
// on fixed buffers, so the engine can call it 50 times a second without allocating.
#pragma once

#include <cstdint>
#include <span>

namespace motor {

inline constexpr std::size_t kMuestrasTrama = 960;  // 20 ms at 48000 Hz
inline constexpr float kSuelo = -120.0f;             // level of silence, dBFS

// 10·log10 of the mean square (in double), never below the floor; NaN samples give NaN.
float nivel(std::span<const float> trama);

// Levels gathered between two "medida" reports.
struct Medida {
  float dbfs = kSuelo;
  float micro_dbfs = kSuelo;
  float sistema_dbfs = kSuelo;
  bool cero = false;
  bool micro_vacio = false;

  // Highest level of each kind (a NaN never replaces a number) and the AND of the flags.
  void acumular(const Medida& otra);
};

// Smoothing state of the mix; lives for the whole run and is never reset.
struct Mezcla {
  float ganancia_eco = 1.0f;       // lowers the mic while the computer plays through loudspeakers
  float ganancia_silencio = 1.0f;  // mutes the mic without a click
  float limitador = 1.0f;          // peak limiter gain
  std::uint32_t retencion_voz = 0;     // frames the mic still counts as speaking
  std::uint32_t retencion_sonido = 0;  // frames the computer audio still counts as playing

  struct Entradas {
    std::span<const float> micro;
    std::span<const float> sistema;
    float nivel_micro;
    float nivel_sistema;
    bool sistema_activo;
    bool altavoces;
    bool micro_silenciado;
  };

  // Updates the holds from the levels, then mixes sample by sample into `salida`.
  void mezclar(const Entradas& e, std::span<float> salida);
};

}  // namespace motor
