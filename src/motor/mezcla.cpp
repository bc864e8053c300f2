#include "motor/mezcla.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace motor {
namespace {

constexpr float kUmbralVoz = -50.0f;
constexpr float kMargenVoz = 6.0f;
constexpr std::uint32_t kRetencionVoz = 15;
constexpr float kUmbralSonido = -40.0f;
constexpr std::uint32_t kRetencionSonido = 8;
constexpr float kGananciaEco = 0.31622779f;  // -10 dB
constexpr float kSubidaEco = 0.0071226270f;  // 0.316 -> 1 in 96 samples (2 ms)
constexpr float kBajadaEco = 0.00023742090f; // 1 -> 0.316 in 2880 samples (60 ms)
constexpr float kPasoSilencio = 0.0020833334f;  // 0 <-> 1 in 480 samples (10 ms)
constexpr float kPesoSistema = 0.8f;
constexpr float kTecho = 0.8912509f;  // -1 dBFS
constexpr float kRecuperacion = 0.0005f;

float acercar(float valor, float objetivo, float subida, float bajada) {
  if (valor < objetivo) return std::min(valor + subida, objetivo);
  if (valor > objetivo) return std::max(valor - bajada, objetivo);
  return valor;
}

float mayor(float guardado, float actual) {
  if (std::isnan(actual)) return guardado;
  if (std::isnan(guardado)) return actual;
  return std::max(guardado, actual);
}

}  // namespace

float nivel(std::span<const float> trama) {
  // Four running sums: one sum is a chain of dependent additions, four run side by side.
  std::array<double, 4> s{};
  std::size_t i = 0;
  for (; i + 4 <= trama.size(); i += 4)
    for (std::size_t k = 0; k < 4; ++k) s[k] += static_cast<double>(trama[i + k]) * static_cast<double>(trama[i + k]);
  for (; i < trama.size(); ++i) s[0] += static_cast<double>(trama[i]) * static_cast<double>(trama[i]);
  const double suma = (s[0] + s[1]) + (s[2] + s[3]);
  const double media = trama.empty() ? 0.0 : suma / static_cast<double>(trama.size());
  if (media == 0.0) return kSuelo;
  const auto l = static_cast<float>(10.0 * std::log10(media));
  return l < kSuelo ? kSuelo : l;
}

void Medida::acumular(const Medida& otra) {
  dbfs = mayor(dbfs, otra.dbfs);
  micro_dbfs = mayor(micro_dbfs, otra.micro_dbfs);
  sistema_dbfs = mayor(sistema_dbfs, otra.sistema_dbfs);
  cero = cero && otra.cero;
  micro_vacio = micro_vacio && otra.micro_vacio;
}

void Mezcla::mezclar(const Entradas& e, std::span<float> salida) {
  if (e.nivel_micro > kUmbralVoz && e.nivel_micro > e.nivel_sistema - kMargenVoz)
    retencion_voz = kRetencionVoz;
  else if (retencion_voz > 0)
    --retencion_voz;
  if (e.nivel_sistema > kUmbralSonido)
    retencion_sonido = kRetencionSonido;
  else if (retencion_sonido > 0)
    --retencion_sonido;

  const bool agachar = e.sistema_activo && e.altavoces && retencion_sonido > 0 && retencion_voz == 0;
  const float objetivo_eco = agachar ? kGananciaEco : 1.0f;
  const float objetivo_silencio = e.micro_silenciado ? 0.0f : 1.0f;

  std::size_t i = 0;
  // At rest (both gains at their targets, the limiter fully recovered) every sample below the
  // ceiling is the plain weighted sum: the loop below would compute exactly the same, but its
  // sample-to-sample recurrences make it several times slower. The first sample that reaches the
  // ceiling hands over to it.
  if (ganancia_eco == objetivo_eco && ganancia_silencio == objetivo_silencio && limitador == 1.0f) {
    for (; i < salida.size(); ++i) {
      const float x = e.sistema[i] * kPesoSistema + e.micro[i] * ganancia_eco * ganancia_silencio;
      if (std::fabs(x) > kTecho) break;
      salida[i] = x;
    }
  }
  // Per-sample smoothing so ducking and muting never click.
  for (; i < salida.size(); ++i) {
    ganancia_eco = acercar(ganancia_eco, objetivo_eco, kSubidaEco, kBajadaEco);
    ganancia_silencio = acercar(ganancia_silencio, objetivo_silencio, kPasoSilencio, kPasoSilencio);
    limitador += (1.0f - limitador) * kRecuperacion;
    const float x = e.sistema[i] * kPesoSistema + e.micro[i] * ganancia_eco * ganancia_silencio;
    const float pico = std::fabs(x);
    if (limitador * pico > kTecho) limitador = kTecho / pico;
    salida[i] = x * limitador;
  }
}

}  // namespace motor
