#include "comun/error.h"

#include <cstring>

namespace comun {

Error Error::del_sistema(int codigo) {
  // strerror_r (GNU) may return a static string instead of filling the buffer.
  char buffer[256];
  const char* texto = strerror_r(codigo, buffer, sizeof buffer);
  return Error{codigo, texto};
}

Error Error::del_sistema(int codigo, std::string_view que) {
  Error e = del_sistema(codigo);
  e.mensaje = std::string(que) + ": " + e.mensaje;
  return e;
}

}  // namespace comun
