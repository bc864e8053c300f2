// The JSON shapes in which gaps and sealed chunks are reported (events and the seal report).
#pragma once

#include "comun/json.h"
#include "diario/diario.h"
#include "escritor/escritor.h"

namespace motor {

comun::Json hueco_json(const diario::Hueco& h);
comun::Json trozo_json(const escritor::TrozoSellado& t);

}  // namespace motor
