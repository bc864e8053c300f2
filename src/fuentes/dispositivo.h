// One audio device of the device list.
#pragma once

#include <string>

namespace fuentes {

struct Dispositivo {
  std::string id;               // persistent unique identifier; what "--entrada"/"--salida" carry
  std::string nombre;           // as the system shows it; empty when unreadable
  bool predeterminado = false;  // the system's current default for the list's direction
  bool operator==(const Dispositivo&) const = default;
};

}  // namespace fuentes
