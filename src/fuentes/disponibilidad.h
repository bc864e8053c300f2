// Whether the computer's own audio can be recorded on this machine at all.
#pragma once

#include <string_view>

namespace fuentes {

enum class Disponibilidad { Disponible, RequierePermiso, NoDisponible };

constexpr std::string_view texto(Disponibilidad d) {
  switch (d) {
    case Disponibilidad::Disponible: return "disponible";
    case Disponibilidad::RequierePermiso: return "requierePermiso";
    case Disponibilidad::NoDisponible: return "noDisponible";
  }
  return "noDisponible";
}

}  // namespace fuentes
