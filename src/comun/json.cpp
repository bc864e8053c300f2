#include "comun/json.h"

namespace comun {

std::string compacto(const Json& valor) {
  // ensure_ascii=false keeps UTF-8 as it is; an invalid byte (which only a bug could put
  // into a value) is replaced rather than thrown, so output never aborts a run.
  return valor.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace comun
