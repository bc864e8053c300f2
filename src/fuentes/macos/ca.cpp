/*
 * Reads CoreAudio properties and turns them into plain C++ values. Variable-length properties take
 * two calls, one for the size and one for the data; the size the second call reports bounds what
 * is used, since the system's objects can change in between. Text goes through one conversion that
 * copies it, so callers get a string that does not depend on the CoreFoundation reference. The
 * rate lookup by device fetches the format and hands it to the overload that checks it.
 */
#include "fuentes/macos/ca.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "comun/utf8.h"
#include "fuentes/macos/cf.h"

namespace fuentes::macos::ca {

std::vector<UInt32> canales_por_flujo(AudioObjectID dispositivo, AudioObjectPropertyScope ambito) {
  std::vector<UInt32> r;
  const AudioObjectPropertyAddress d{kAudioDevicePropertyStreamConfiguration, ambito, kAudioObjectPropertyElementMain};
  UInt32 tamano = 0;
  // A failed query and a zero size both give an empty list, which canales sums to 0.
  if (AudioObjectGetPropertyDataSize(dispositivo, &d, 0, nullptr, &tamano) != 0 || tamano == 0) return r;
  // 8-byte words: the list holds pointers.
  std::vector<std::uint64_t> memoria((tamano + 7) / 8, 0);
  if (AudioObjectGetPropertyData(dispositivo, &d, 0, nullptr, &tamano, memoria.data()) != 0) return r;
  const auto* lista = reinterpret_cast<const AudioBufferList*>(memoria.data());
  // Never past what the system wrote, whatever mNumberBuffers claims.
  const std::size_t cabida = (std::min<std::size_t>(tamano, memoria.size() * 8) - offsetof(AudioBufferList, mBuffers)) /
                             sizeof(AudioBuffer);
  // With an 8-byte header and 16-byte entries, 40 written bytes hold two buffers, so a claimed
  // count of 5 is cut to 2. Below the header size the subtraction above wraps, and the 0 chosen
  // here discards that result.
  const std::size_t n = tamano < offsetof(AudioBufferList, mBuffers) ? 0 : std::min<std::size_t>(lista->mNumberBuffers, cabida);
  for (std::size_t i = 0; i < n; ++i) r.push_back(lista->mBuffers[i].mNumberChannels);
  return r;
}

UInt32 canales(AudioObjectID dispositivo, AudioObjectPropertyScope ambito) {
  UInt32 suma = 0;
  for (const UInt32 c : canales_por_flujo(dispositivo, ambito)) suma += c;
  return suma;
}

std::optional<std::string> texto_de(CFStringRef s) {
  if (!s) return std::nullopt;
  const CFIndex largo = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8);
  if (largo < 0) return std::nullopt;
  // The maximum leaves out the terminator, hence the extra byte.
  std::vector<char> b(static_cast<std::size_t>(largo) + 1, '\0');
  if (!CFStringGetCString(s, b.data(), static_cast<CFIndex>(b.size()), kCFStringEncodingUTF8)) return std::nullopt;
  // The length ends at the first NUL, so text after an embedded one is dropped.
  return comun::utf8_con_reemplazos(std::string_view(b.data(), ::strnlen(b.data(), b.size())));
}

std::expected<std::vector<std::uint32_t>, OSStatus> leer_lista(AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress d{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  UInt32 tamano = 0;
  if (const OSStatus e = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &d, 0, nullptr, &tamano))
    return std::unexpected(e);
  std::vector<std::uint32_t> lista(tamano / 4);
  if (lista.empty()) return lista;
  UInt32 leido = static_cast<UInt32>(lista.size() * 4);
  if (const OSStatus e = AudioObjectGetPropertyData(kAudioObjectSystemObject, &d, 0, nullptr, &leido, lista.data()))
    return std::unexpected(e);
  // If 20 bytes were announced and 12 come back, three ids are kept instead of five with trailing
  // zeros.
  lista.resize(std::min<std::size_t>(leido / 4, lista.size()));
  return lista;
}

std::optional<std::string> leer_texto(AudioObjectID objeto, AudioObjectPropertySelector selector) {
  const auto s = leer<CFStringRef>(objeto, selector);
  if (!s) return std::nullopt;
  const Cf dueno(*s);  // the caller owns what the property hands out
  return texto_de(*s);
}

std::optional<AudioObjectID> dispositivo_de_uid(const std::string& uid) {
  const Cf s = Cf::texto(uid);
  if (!s) return std::nullopt;
  const CFStringRef r = s.como<CFStringRef>();
  // The qualifier is the address of the string reference, not the reference itself, and s keeps
  // the string alive during the call.
  const auto id = leer<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyTranslateUIDToDevice,
                                      kAudioObjectPropertyScopeGlobal, sizeof r, &r);
  if (!id || *id == 0) return std::nullopt;
  return *id;
}

std::expected<double, std::string> frecuencia(AudioObjectID dispositivo) {
  const auto f = leer<AudioStreamBasicDescription>(dispositivo, kAudioDevicePropertyStreamFormat,
                                                   kAudioObjectPropertyScopeInput);
  if (!f) return std::unexpected(fmt::format("sin formato ({})", f.error()));
  return frecuencia(*f);
}

std::expected<double, std::string> frecuencia(const AudioStreamBasicDescription& f) {
  // All three must hold: 32-bit integer PCM fails on the float flag, 64-bit float on the width.
  if (f.mFormatID != kAudioFormatLinearPCM || (f.mFormatFlags & kAudioFormatFlagIsFloat) == 0 || f.mBitsPerChannel != 32)
    return std::unexpected(fmt::format("formato que no se sabe leer ({})", texto_de_formato(f)));
  return f.mSampleRate;
}

std::string texto_de_formato(const AudioStreamBasicDescription& f) {
  // The rate always shows a fractional part: 48000.0, 44100.5.
  std::string tasa = fmt::format("{}", f.mSampleRate);
  // 48000 becomes 48000.0, while 44100.5, 1e+20, inf and nan stay as they are, caught by the
  // point, the e or the n.
  if (tasa.find_first_of(".en") == std::string::npos) tasa += ".0";
  return fmt::format(
      "AudioStreamBasicDescription {{ mSampleRate: {}, mFormatID: {}, mFormatFlags: {}, mBytesPerPacket: {}, "
      "mFramesPerPacket: {}, mBytesPerFrame: {}, mChannelsPerFrame: {}, mBitsPerChannel: {}, mReserved: {} }}",
      tasa, f.mFormatID, f.mFormatFlags, f.mBytesPerPacket, f.mFramesPerPacket, f.mBytesPerFrame,
      f.mChannelsPerFrame, f.mBitsPerChannel, f.mReserved);
}

}  // namespace fuentes::macos::ca
