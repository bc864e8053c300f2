// "codigo": its module is not part of this build yet. The dispatcher already checks its options;
// until then it refuses to run instead of pretending.
#include "main/ordenes.h"
#include "main/uso.h"

namespace principal {

int orden_codigo(const std::string&) { uso("codigo no está disponible en esta compilación"); }

}  // namespace principal
