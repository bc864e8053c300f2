// "grabar": the main thread becomes the engine until the run ends.
#include "main/ordenes.h"
#include "motor/grabar.h"

namespace principal {

int orden_grabar(motor::Opciones opciones) { return motor::grabar(std::move(opciones)); }

}  // namespace principal
