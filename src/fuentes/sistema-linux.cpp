// Linux has no capture backend yet: there are no process taps to record the computer's
// output with, and no devices to list.
#include "fuentes/sistema.h"

namespace fuentes {

Disponibilidad sondear_audio_del_equipo() { return Disponibilidad::NoDisponible; }

comun::Json lista_de_dispositivos() {
  return comun::Json{{"audioDelEquipoPorOmision", "todo"},
                     {"entradas", comun::Json::array()},
                     {"salidas", comun::Json::array()}};
}

}  // namespace fuentes
