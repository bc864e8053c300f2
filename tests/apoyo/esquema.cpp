/*
 * Checks JSON values against single definitions of the protocol schema. fuera_del_esquema gets the
 * parsed definition from esquema, which builds it from documento on first use and keeps it until
 * the process ends. A value that does not fit comes back as text, while an unreadable schema or an
 * unknown definition throws.
 */
#include "apoyo/esquema.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "apoyo/proceso.h"

namespace apoyo {

namespace {

const comun::Json& documento() {
  static const comun::Json d = [] {
    comun::Json v = comun::Json::parse(leer_archivo(KESP_ESQUEMA), nullptr, false);
    if (!v.is_object() || !v.contains("definitions"))
      throw std::runtime_error("no se puede leer el esquema " + std::string(KESP_ESQUEMA));
    return v;
  }();
  return d;
}

// One parsed schema per definition: the whole document with its root pointing at it, so that
// every "#/definitions/..." reference resolves inside the same document.
const valijson::Schema& esquema(const std::string& definicion) {
  static std::mutex cerrojo;
  static std::map<std::string, std::unique_ptr<valijson::Schema>> hechos;
  const std::lock_guard bloqueo(cerrojo);
  // Inserts a null pointer for a new name. If the definition is unknown the null stays, so asking
  // again throws again.
  auto& e = hechos[definicion];
  if (!e) {
    if (!documento()["definitions"].contains(definicion))
      throw std::invalid_argument("el esquema no define " + definicion);
    comun::Json raiz = documento();
    raiz.erase("$id");
    raiz["$ref"] = "#/definitions/" + definicion;
    e = std::make_unique<valijson::Schema>();
    valijson::SchemaParser lector(valijson::SchemaParser::kDraft7);
    lector.populateSchema(valijson::adapters::NlohmannJsonAdapter(raiz), *e);
  }
  // Usable after the lock is released: entries are not erased, and the schema lives on the heap.
  return *e;
}

}  // namespace

std::string fuera_del_esquema(const comun::Json& valor, const std::string& definicion) {
  // Strong types: the string "5" does not pass for the number 5.
  valijson::Validator validador(valijson::Validator::kStrongTypes);
  valijson::ValidationResults resultados;
  if (validador.validate(esquema(definicion), valijson::adapters::NlohmannJsonAdapter(valor), &resultados))
    return {};
  std::string r;
  valijson::ValidationResults::Error e;
  while (resultados.popError(e)) {
    std::string ruta;
    for (const auto& c : e.context) ruta += c;
    r += ruta + ": " + e.description + "\n";
  }
  // Must not be empty here, since callers read an empty text as valid.
  return r.empty() ? "no válido\n" : r;
}

}  // namespace apoyo
