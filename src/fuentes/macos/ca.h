// Thin helpers over CoreAudio's property calls. All of them return plain values, turn every
// failure into 0, an absent value or a shorter list, and log nothing; they are reentrant.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace fuentes::macos::ca {

// A fixed-size property {selector, scope, main element} of an object; the status on failure.
template <class T>
std::expected<T, OSStatus> leer(AudioObjectID objeto, AudioObjectPropertySelector selector,
                                AudioObjectPropertyScope ambito = kAudioObjectPropertyScopeGlobal,
                                UInt32 tamano_calificador = 0, const void* calificador = nullptr) {
  const AudioObjectPropertyAddress d{selector, ambito, kAudioObjectPropertyElementMain};
  T valor{};
  UInt32 tamano = sizeof valor;
  if (const OSStatus e = AudioObjectGetPropertyData(objeto, &d, tamano_calificador, calificador, &tamano, &valor))
    return std::unexpected(e);
  return valor;
}

// Channels of each stream of the device in that scope, in the system's order; empty when none or
// on failure.
std::vector<UInt32> canales_por_flujo(AudioObjectID dispositivo, AudioObjectPropertyScope ambito);

// Channels of the device in that scope, summed over all its streams; 0 when none or on failure.
UInt32 canales(AudioObjectID dispositivo, AudioObjectPropertyScope ambito);

// The string as UTF-8 (invalid sequences replaced); absent for null or a failed conversion.
// The reference is not released.
std::optional<std::string> texto_de(CFStringRef s);

// An array property of the system object, scope global.
std::expected<std::vector<std::uint32_t>, OSStatus> leer_lista(AudioObjectPropertySelector selector);

// A string property of an object (it is released here); absent on failure.
std::optional<std::string> leer_texto(AudioObjectID objeto, AudioObjectPropertySelector selector);

// The device with this UID, when the system knows it (0 is no device).
std::optional<AudioObjectID> dispositivo_de_uid(const std::string& uid);

// The device's input stream format with its checks: 32-bit float linear PCM. Its nominal rate,
// or "sin formato ({status})" / "formato que no se sabe leer ({description})".
std::expected<double, std::string> frecuencia(AudioObjectID dispositivo);

// The same checks on a format read elsewhere (a process tap's own, say).
std::expected<double, std::string> frecuencia(const AudioStreamBasicDescription& f);

// "AudioStreamBasicDescription { mSampleRate: 48000.0, … }".
std::string texto_de_formato(const AudioStreamBasicDescription& f);

}  // namespace fuentes::macos::ca
