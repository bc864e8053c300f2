// What a capture loop told the engine, split by kind, for the tests of the loop on every platform.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "fuentes/fuente.h"

namespace fuentes::captura::prueba {

// The texts of the notes, in order.
inline std::vector<std::string> notas(const std::vector<Suceso>& sucesos) {
  std::vector<std::string> r;
  for (const Suceso& s : sucesos)
    if (const Nota* n = std::get_if<Nota>(&s)) r.push_back(n->texto);
  return r;
}

// The kinds of the warnings, in order.
inline std::vector<std::string> avisos(const std::vector<Suceso>& sucesos) {
  std::vector<std::string> r;
  for (const Suceso& s : sucesos)
    if (const Aviso* a = std::get_if<Aviso>(&s)) r.push_back(a->tipo);
  return r;
}

}  // namespace fuentes::captura::prueba
