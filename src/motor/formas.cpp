/*
 * Copies fields under camel-case keys; estado_json() lists gaps through hueco_json, so a renamed
 * key changes the status too.
 */
#include "motor/formas.h"

namespace motor {

comun::Json hueco_json(const diario::Hueco& h) {
  return {{"id", h.id}, {"posicionMs", h.posicion_ms}, {"duracionMs", h.duracion_ms}, {"motivo", h.motivo}};
}

comun::Json trozo_json(const escritor::TrozoSellado& t) {
  return {{"parte", t.parte}, {"indice", t.indice}, {"capturadoEnMs", t.capturado_en_ms}, {"ms", t.ms}, {"bytes", t.bytes}};
}

}  // namespace motor
