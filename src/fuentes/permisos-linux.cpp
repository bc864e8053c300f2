// Linux has no per-application permission for the microphone: the sound server serves whoever
// may connect to it.
#include "fuentes/permisos.h"

namespace fuentes {

std::string_view permiso_del_microfono() { return "granted"; }

}  // namespace fuentes
