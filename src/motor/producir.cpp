// One 20 ms frame: read both channels, measure, mix, and while recording encode and store it.
// Runs 50 times a second on fixed buffers; the only allocations per frame are the writer's.
#include <fmt/format.h>

#include <algorithm>

#include "motor/motor.h"

namespace motor {

void Motor::informar_recorte(mezclador::Canal& canal, std::string_view nombre, bool ya) {
  // Once the rest of a burst would have been cut too.
  if (canal.recortadas == 0 || (!ya && canal.desde_el_recorte <= mezclador::Canal::kTramasDeRafaga)) return;
  const std::uint64_t ms = canal.frecuencia == 0 ? 0 : canal.recortadas * 1000 / canal.frecuencia;
  canal.recortadas = 0;
  anotar(fmt::format("recorte: {} descarta {} ms de entrada", nombre, ms));
}

void Motor::producir_lo_guardado() {
  constexpr std::uint64_t kTramasMaximas = 25;  // beyond the target and a trim's margin
  if (escritor.diario.estado != diario::Estado::Recording) return;
  if (canal_micro.al_dia()) producir_lo_retenido(std::min(canal_micro.tramas_pendientes(), kTramasMaximas));
  informar_recorte(canal_micro, "micro", true);
  informar_recorte(canal_sistema, "sistema", true);
}

void Motor::producir_lo_retenido(std::uint64_t tramas) {
  const mezclador::Canal& c = canal_micro;
  for (std::uint64_t i = 0; i < tramas && !fin; ++i) {
    if (!c.remuestreador || c.entrada->pendientes() < c.necesita()) break;
    producir(false);
  }
}

void Motor::producir(bool recortar, std::chrono::microseconds tarde, std::optional<Instante> vence) {
  const bool micro_ok = canal_micro.leer(trama_micro, recortar, vence);
  float nivel_sistema = kSuelo;
  if (sistema_activo) {
    if (canal_sistema.leer(trama_sistema, recortar, vence)) nivel_sistema = nivel(trama_sistema);
  } else {
    // Nothing stale may be played when the computer audio is switched on again.
    if (canal_sistema.entrada->pendientes() > 0) canal_sistema.entrada->vaciar();
    trama_sistema.fill(0.0f);
  }
  const float nivel_micro = nivel(trama_micro);
  informar_recorte(canal_micro, "micro");
  informar_recorte(canal_sistema, "sistema");

  mezcla.mezclar({trama_micro, trama_sistema, nivel_micro, nivel_sistema, sistema_activo, altavoces, micro_silenciado},
                 trama_mezcla);

  Medida ahora{nivel(trama_mezcla), nivel_micro, nivel_sistema,
               micro_ok && std::all_of(trama_micro.begin(), trama_micro.end(), [](float m) { return m == 0.0f; }),
               !micro_ok};
  if (medida) medida->acumular(ahora);
  else medida = ahora;

  if (escritor.diario.estado != diario::Estado::Recording) return;

  paquete.resize(opus::kPaqueteMaximo);  // within the reserved capacity: no allocation
  const int n = codificador.codificar(trama_mezcla, std::span<std::uint8_t, opus::kPaqueteMaximo>(paquete));
  if (n < 0) {
    paquete.clear();
    anotar(fmt::format("opus: opus_encode_float: {}", n));
    return;
  }
  paquete.resize(static_cast<std::size_t>(n));

  const std::uint64_t posicion = capturado_ms();  // where the lost audio belongs: before this frame
  // The wall-clock moment the frame fell due, not when a batch made it: a chunk's capture
  // instant stays that of its first frame.
  const auto tarde_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(tarde).count());
  const std::uint64_t pared = reloj->pared_ms();
  auto r = escritor.agregar_trama(paquete, pared > tarde_ms ? pared - tarde_ms : 0);
  if (r) {
    hueco_de_disco(posicion);
    if (*r) trozo(**r);
    return;
  }
  if (r.error().disco_lleno()) {
    if (tramas_perdidas == 0) {
      anotar("disco lleno y memoria agotada: se pierde audio");
      emitir("aviso", {{"tipo", "disco"}});
    }
    ++tramas_perdidas;
    return;
  }
  anotar(fmt::format("escritura: {}", r.error().mensaje));
  emitir("fallo", {{"codigo", "DISCO"}, {"detalle", r.error().mensaje}});
  fin = 4;
}

}  // namespace motor
