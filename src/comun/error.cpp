#include "comun/error.h"

#include <cstring>

namespace comun {
namespace {

// strerror_r has two forms: GNU's returns the text (perhaps a static one, leaving the buffer
// alone); POSIX's, macOS's among them, fills the buffer and returns 0 or an error number.
[[maybe_unused]] const char* texto_de_strerror(const char* texto, const char*) { return texto; }
[[maybe_unused]] const char* texto_de_strerror(int r, const char* buffer) {
  return r == 0 || buffer[0] != '\0' ? buffer : "error desconocido";
}

}  // namespace

Error Error::del_sistema(int codigo) {
  char buffer[256] = {};
  return Error{codigo, texto_de_strerror(strerror_r(codigo, buffer, sizeof buffer), buffer)};
}

Error Error::del_sistema(int codigo, std::string_view que) {
  Error e = del_sistema(codigo);
  e.mensaje = std::string(que) + ": " + e.mensaje;
  return e;
}

}  // namespace comun
