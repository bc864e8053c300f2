// The status snapshot the shell is sent with "estado", "sellada" and every successful reply.
#include <unistd.h>

#include "comun/version.h"
#include "motor/motor.h"
#include "motor/recursos.h"

namespace motor {

// Takes the raw byte, so a value outside the four named ones still gives a valid name.
std::string_view nombre_de_estado(std::uint8_t estado) {
  switch (estado) {
    case mezclador::kCapturando: return "capturando";
    case mezclador::kReconectando: return "reconectando";
    case mezclador::kSinPermiso: return "sinPermiso";
    case mezclador::kNoDisponible: return "noDisponible";
    default: return "parada";
  }
}

namespace {

// An absent string becomes JSON null instead of a missing key, so the snapshot keeps the same
// shape.
comun::Json opcional(const std::optional<std::string>& v) { return v ? comun::Json(*v) : comun::Json(nullptr); }

}  // namespace

// Joins the journal, the writer's frame counters and the live state of both sources. It changes
// nothing in the engine, so it can be called for any reply.
comun::Json Motor::estado_json() const {
  const auto& d = escritor.diario;
  comun::Json huecos = comun::Json::array();
  for (const auto& h : d.huecos) huecos.push_back(hueco_json(h));

  // Relaxed order is enough because the byte is read alone and no other data is inferred from it.
  std::string_view estado_sistema = nombre_de_estado(fuente_sistema->entrada()->estado.load(std::memory_order_relaxed));
  // Unless computer audio is available, the reason replaces the source's own state, which would
  // otherwise only say something like "parada".
  if (disponibilidad != fuentes::Disponibilidad::Disponible) estado_sistema = fuentes::texto(disponibilidad);
  const auto altavoces_fuente = fuente_sistema->altavoces();

  comun::Json recursos = nullptr;
  if (const auto r = leer_recursos()) recursos = {{"cpuMs", r->cpu_ms}, {"memoriaPrivada", r->memoria_privada}};

  // Frame counts become milliseconds at 20 ms each: 150 sealed frames give selladoMs 3000. Unlike
  // the engine's own flag, altavoces stays null while the source does not know.
  return {
      {"audioDelEquipo",
       {{"activo", d.audio_del_equipo},
        {"altavoces", altavoces_fuente ? comun::Json(*altavoces_fuente) : comun::Json(nullptr)},
        {"disponibilidad", fuentes::texto(disponibilidad)},
        {"estado", estado_sistema},
        {"salida", opcional(d.salida_id)}}},
      {"capturadoMs", capturado_ms()},
      {"entrada", opcional(d.entrada_id)},
      {"estado", diario::nombre_de(d.estado)},
      {"huecos", std::move(huecos)},
      {"indice", d.indice},
      {"meetingId", d.meeting_id},
      {"microfono",
       {{"estado", nombre_de_estado(fuente_micro->entrada()->estado.load(std::memory_order_relaxed))},
        {"silenciado", d.micro_silenciado}}},
      {"parte", d.parte},
      {"pid", static_cast<std::uint32_t>(::getpid())},
      {"recursos", std::move(recursos)},
      {"retenidoMs", escritor.tramas_retenidas * 20},
      {"selladoMs", d.tramas * 20},
      {"version", comun::kVersion},
  };
}

}  // namespace motor
