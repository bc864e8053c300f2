// The protocol's JSON Schema (docs/protocolo.schema.json) as the tests see it: what the recorder
// sends and writes is checked against the definition it claims to be, so the schema that shells
// (and the TypeScript client's types) are built from cannot drift from the program.
#pragma once

#include <string>

#include "comun/json.h"

namespace apoyo {

// Empty when `valor` is valid against the schema's definition `definicion` ("Instantanea",
// "LineaDelGrabador", "Diario"...); otherwise every violation, one per line, with its path.
std::string fuera_del_esquema(const comun::Json& valor, const std::string& definicion);

}  // namespace apoyo

// Fails the current test (without stopping it) when `valor` is not a `definicion`.
#define KESP_EXPECT_ESQUEMA(valor, definicion)                                                       \
  do {                                                                                               \
    const std::string kesp_fallos_ = ::apoyo::fuera_del_esquema((valor), (definicion));              \
    EXPECT_TRUE(kesp_fallos_.empty()) << "no es un " << (definicion) << ": " << comun::compacto(valor) \
                                      << "\n" << kesp_fallos_;                                       \
  } while (0)
