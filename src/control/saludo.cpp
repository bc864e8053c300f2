#include "control/saludo.h"

#include "comun/json.h"

namespace control {

std::string secreto_ofrecido(std::string_view linea) {
  const comun::Json v = comun::Json::parse(linea, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return {};  // a parse failure is "discarded", not an object
  const auto hola = v.find("hola");
  if (hola == v.end() || !hola->is_string()) return {};
  return hola->get<std::string>();
}

bool secreto_coincide(std::string_view ofrecido, std::string_view secreto) {
  // volatile keeps the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char diferencia = ofrecido.size() == secreto.size() ? 0 : 1;
  for (std::size_t i = 0; i < secreto.size(); ++i) {
    const unsigned char o = i < ofrecido.size() ? static_cast<unsigned char>(ofrecido[i]) : 0;
    diferencia = diferencia | (o ^ static_cast<unsigned char>(secreto[i]));
  }
  return diferencia == 0 && !secreto.empty();
}

}  // namespace control
