/*
 * Mounts one test's filesystem on folders inside its temporary folder and unmounts it; without a
 * mount, `sistema` is empty and `error` says why.
 */
#include "apagon/montaje.h"

#include <cstdlib>

namespace apagon {

namespace fs = std::filesystem;

Montaje::Montaje() {
  fs::create_directories(fondo);
  fs::create_directories(punto);
  sistema = Sistema::montar(fondo, punto, error);
}

Montaje::~Montaje() { sistema.reset(); }

fs::path Montaje::destino(const std::string& nombre) const { return fs::path(base.ruta) / "cortes" / nombre; }

bool en_ci() {
  const char* v = std::getenv("CI");
  return v && std::string(v) == "true";
}

}  // namespace apagon
