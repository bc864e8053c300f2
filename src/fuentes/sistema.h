// The platform's capture backend, as far as the rest of the program needs to know it.
// Each platform provides its own half (sistema-<platform>.cpp).
#pragma once

#include "comun/json.h"
#include "fuentes/disponibilidad.h"

namespace fuentes {

// Can this machine record the computer's audio output? Creates no source.
Disponibilidad sondear_audio_del_equipo();

// The device lists of "dispositivos": {"audioDelEquipoPorOmision","entradas","salidas"}.
comun::Json lista_de_dispositivos();

}  // namespace fuentes
