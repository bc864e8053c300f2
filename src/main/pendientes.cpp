// Commands whose handlers belong to modules not built yet. They are parsed and checked by the
// dispatcher already; until their module lands they refuse to run instead of pretending.
#include "main/ordenes.h"
#include "main/uso.h"

namespace principal {

int orden_grabar(motor::Opciones) { uso("grabar no está disponible en esta compilación"); }
int orden_sellar(const std::filesystem::path&) { uso("sellar no está disponible en esta compilación"); }
int orden_codigo(const std::string&) { uso("codigo no está disponible en esta compilación"); }

}  // namespace principal
