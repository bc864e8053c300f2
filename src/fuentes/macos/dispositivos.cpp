/*
 * Walks the system's device list, drops devices without channels in the scope or without a
 * readable UID, and moves the default to the front.
 */
#include "fuentes/macos/dispositivos.h"

#include <algorithm>

#include "fuentes/macos/ca.h"

namespace fuentes::macos {

std::vector<Dispositivo> dispositivos(AudioObjectPropertyScope ambito,
                                      AudioObjectPropertySelector selector_predeterminado) {
  std::vector<Dispositivo> r;
  const auto ids = ca::leer_lista(kAudioHardwarePropertyDevices);
  if (!ids) return r;
  const auto pred = ca::leer<AudioObjectID>(kAudioObjectSystemObject, selector_predeterminado);
  // 0 is no device's id, so a failed read marks none as default.
  const AudioObjectID predeterminado = pred ? *pred : 0;
  for (const AudioObjectID id : *ids) {
    if (ca::canales(id, ambito) == 0) continue;
    const auto uid = ca::leer_texto(id, kAudioDevicePropertyDeviceUID);
    if (!uid || uid->starts_with(kPrefijo)) continue;
    r.push_back(Dispositivo{*uid, ca::leer_texto(id, kAudioObjectPropertyName).value_or(""),
                            predeterminado != 0 && predeterminado == id});
  }
  // Only the default flag is compared: 5, 7, 9 with 9 as default gives 9, 5, 7.
  std::ranges::stable_sort(r, [](const Dispositivo& a, const Dispositivo& b) {
    return a.predeterminado && !b.predeterminado;
  });
  return r;
}

}  // namespace fuentes::macos
