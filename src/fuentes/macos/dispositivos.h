// The audio devices of one direction, for the device list and for finding devices by UID.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <string_view>
#include <vector>

#include "fuentes/dispositivo.h"

namespace fuentes::macos {

// Begins the UID of every device the program creates itself (the computer audio's private
// aggregate), so that the device list can leave them out.
inline constexpr std::string_view kPrefijo = "com.kespkesp.captura.";

// The devices with channels in `ambito` ('inpt' or 'outp'), the default one (read with
// `selector_predeterminado`) first, the others in the system's order. Never fails: an error
// gives fewer devices.
std::vector<Dispositivo> dispositivos(AudioObjectPropertyScope ambito,
                                      AudioObjectPropertySelector selector_predeterminado);

}  // namespace fuentes::macos
