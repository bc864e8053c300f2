/*
 * Captures the computer's audio by creating a process tap and wrapping it in a private aggregate
 * device. The tap functions are looked up first, since they are later called without a check.
 * Creation then runs in order: list the excluded processes, describe and create the tap, give it
 * an owner, and build the aggregate that names it by UUID. The exclusion list last given to the
 * tap stays with the owner, which compares it when processes change and skips its members when
 * checking whether something plays.
 */
#include "fuentes/macos/tap.h"

#include <dlfcn.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "fuentes/macos/ca.h"
#include "fuentes/macos/cf.h"
#include "fuentes/macos/dispositivos.h"
#include "fuentes/macos/objc.h"

namespace fuentes::macos {
namespace {

constexpr const char* kNombre = "KESP KESP";

// Carries the new tap to `Agregado::crear`: the id and the exclusion list go into the owner, while
// the UUID serves only to build the aggregate's description.
struct TapNuevo {
  AudioObjectID id = 0;
  std::string uuid;
  std::vector<AudioObjectID> excluidos;
};

// An array of CFNumbers (SInt32) of the process objects, as a tap description takes them.
Cf lista_de_procesos(const std::vector<AudioObjectID>& objetos) {
  // Owns the numbers until the array has retained them. Growth moves the owners but not the
  // objects, so the pointers in `valores` stay valid. A number that cannot be made leaves a null
  // there, and `Cf::lista` then returns empty.
  std::vector<Cf> numeros;
  std::vector<CFTypeRef> valores;
  for (const AudioObjectID objeto : objetos) {
    const std::int32_t n = static_cast<std::int32_t>(objeto);
    numeros.emplace_back(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &n));
    valores.push_back(numeros.back().get());
  }
  return Cf::lista(valores);  // retains the numbers
}

std::expected<TapNuevo, std::string> crear_tap(const FuncionesDeTap& f, const std::string& uid_salida,
                                               bool solo_la_salida, std::optional<std::int32_t> excluir) {
  auto excluidos = procesos_excluidos(excluir);
  const Cf procesos = lista_de_procesos(excluidos);
  const Cf uid = Cf::texto(uid_salida);
  if (!procesos || !uid) return std::unexpected("no se pudo describir el tap");

  // Catches what the messages below autorelease, as the calling thread may have no pool of its
  // own.
  Piscina piscina;
  id d = enviar<id>(f.descripcion, "alloc");
  // The template arguments spell out the method's prototype, because objc_msgSend is cast to
  // exactly these types. The final 0L picks the device's first stream.
  if (d && solo_la_salida)
    d = enviar<id, CFArrayRef, CFStringRef, long>(d, "initExcludingProcesses:andDeviceUID:withStream:",
                                                  procesos.como<CFArrayRef>(), uid.como<CFStringRef>(), 0L);
  else if (d)
    d = enviar<id, CFArrayRef>(d, "initStereoGlobalTapButExcludeProcesses:", procesos.como<CFArrayRef>());
  // Nothing to release here: an init method that returns nil has already consumed the reference
  // from alloc.
  if (!d) return std::unexpected("no se pudo describir el tap");
  // An unknown selector would raise an Objective-C exception, hence the question first. The name
  // is optional: without it the tap is still made.
  if (responde(d, "setName:")) {
    const Cf nombre = Cf::texto(kNombre);
    if (nombre) enviar<void, CFStringRef>(d, "setName:", nombre.como<CFStringRef>());
  }
  // The property is `privateTap`, but its setter is named after the getter `isPrivate`.
  if (responde(d, "setPrivate:")) enviar<void, BOOL>(d, "setPrivate:", YES);
  // The aggregate finds the tap by this UUID, so a description without one is given up before any
  // tap exists. NSString and CFString are toll-free bridged, which allows the cast.
  const id u = enviar<id>(d, "UUID");
  const auto uuid = u ? ca::texto_de(reinterpret_cast<CFStringRef>(enviar<id>(u, "UUIDString"))) : std::nullopt;
  if (!uuid) {
    enviar<void>(d, "release");
    return std::unexpected("el tap no tiene UUID");
  }
  AudioObjectID tap = 0;
  const OSStatus e = f.crear(d, &tap);
  enviar<void>(d, "release");
  if (e != 0 || tap == 0) return std::unexpected(fmt::format("AudioHardwareCreateProcessTap: {}", e));
  return TapNuevo{tap, *uuid, std::move(excluidos)};
}

}  // namespace

std::optional<FuncionesDeTap> funciones_de_tap() {
  FuncionesDeTap f;
  // Looking the symbol up by name gives null on a system without it, where a direct reference
  // could keep the executable from loading.
  f.crear = reinterpret_cast<decltype(f.crear)>(dlsym(RTLD_DEFAULT, "AudioHardwareCreateProcessTap"));
  f.destruir = reinterpret_cast<decltype(f.destruir)>(dlsym(RTLD_DEFAULT, "AudioHardwareDestroyProcessTap"));
  f.descripcion = objc_getClass("CATapDescription");
  if (!f.crear || !f.destruir || !f.descripcion) return std::nullopt;
  return f;
}

std::vector<AudioObjectID> procesos_excluidos(std::optional<std::int32_t> excluir, const PadreDe& padre_de) {
  // The recorder's own process is in the list even when `excluir` is empty.
  std::vector<std::int32_t> excluidos{static_cast<std::int32_t>(::getpid())};
  if (excluir) excluidos.push_back(*excluir);
  std::vector<AudioObjectID> r;
  const auto objetos = ca::leer_lista(kAudioHardwarePropertyProcessObjectList);
  if (!objetos) return r;
  for (const AudioObjectID objeto : *objetos) {
    const auto pid = ca::leer<std::int32_t>(objeto, kAudioProcessPropertyPID);
    // A process whose PID cannot be read is not excluded.
    if (pid && excluido(*pid, excluidos, padre_de)) r.push_back(objeto);
  }
  return r;
}

std::expected<std::unique_ptr<Agregado>, std::string> Agregado::crear(const FuncionesDeTap& f,
                                                                      const std::string& uid_salida,
                                                                      bool solo_la_salida,
                                                                      std::optional<std::int32_t> excluir) {
  auto tap = crear_tap(f, uid_salida, solo_la_salida, excluir);
  if (!tap) return std::unexpected(tap.error());
  // From here the tap has an owner: every failure destroys it.
  std::unique_ptr<Agregado> a(new Agregado(tap->id, f.destruir, std::move(tap->excluidos)));

  // The containers retain their contents, so these locals may go on return. One check at the end
  // covers them all: if `salida` fails, `sub` is empty, then `subs`, then `descripcion`.
  const Cf nombre = Cf::texto(kNombre);
  // Starting with `kPrefijo` keeps the aggregate out of what `dispositivos` returns; the tap's
  // UUID tells it apart from other aggregates.
  const Cf uid = Cf::texto(fmt::format("{}agregado.{}", kPrefijo, tap->uuid));
  const Cf salida = Cf::texto(uid_salida);
  const Cf uid_tap = Cf::texto(tap->uuid);
  const Cf sub = Cf::diccionario({{kAudioSubDeviceUIDKey, salida.get()}});
  const Cf subs = Cf::lista({sub.get()});
  const Cf t = Cf::diccionario({{kAudioSubTapUIDKey, uid_tap.get()}, {kAudioSubTapDriftCompensationKey, kCFBooleanTrue}});
  const Cf taps = Cf::lista({t.get()});
  const Cf descripcion = Cf::diccionario({
      {kAudioAggregateDeviceNameKey, nombre.get()},
      {kAudioAggregateDeviceUIDKey, uid.get()},
      {kAudioAggregateDeviceMainSubDeviceKey, salida.get()},
      {kAudioAggregateDeviceIsPrivateKey, kCFBooleanTrue},
      {kAudioAggregateDeviceIsStackedKey, kCFBooleanFalse},
      {kAudioAggregateDeviceTapAutoStartKey, kCFBooleanTrue},
      {kAudioAggregateDeviceSubDeviceListKey, subs.get()},
      {kAudioAggregateDeviceTapListKey, taps.get()},
  });
  if (!descripcion) return std::unexpected("no se pudo describir el agregado");
  AudioObjectID dispositivo = 0;
  const OSStatus e = AudioHardwareCreateAggregateDevice(descripcion.como<CFDictionaryRef>(), &dispositivo);
  // Returning here destroys `a`, whose device id is still 0, so only the tap is destroyed.
  if (e != 0 || dispositivo == 0) return std::unexpected(fmt::format("AudioHardwareCreateAggregateDevice: {}", e));
  a->dispositivo_ = dispositivo;
  return a;
}

std::expected<double, std::string> Agregado::frecuencia() const {
  const auto f = ca::leer<AudioStreamBasicDescription>(tap_, kAudioTapPropertyFormat);
  if (!f) return std::unexpected(fmt::format("sin formato ({})", f.error()));
  return ca::frecuencia(*f);
}

std::optional<std::uint32_t> Agregado::flujo_del_tap() const {
  const auto flujos = ca::canales_por_flujo(dispositivo_, kAudioObjectPropertyScopeInput);
  // Without this check, 0 - 1 would wrap to a huge index. A headset with one microphone stream
  // gives two streams and index 1; an output without input gives one stream and index 0.
  if (flujos.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(flujos.size() - 1);
}

bool Agregado::seguir_exclusion(std::optional<std::int32_t> excluir) {
  auto ahora = procesos_excluidos(excluir);
  // The comparison includes order, so the same processes listed differently only cause the
  // description to be set again.
  if (ahora == excluidos_) return true;
  const Cf procesos = lista_de_procesos(ahora);
  if (!procesos) return false;
  Piscina piscina;
  // The tap's description, handed out for the caller to release; changed and set back.
  const auto d = ca::leer<id>(tap_, kAudioTapPropertyDescription);
  if (!d || !*d) return false;
  // Only the process list is replaced; the rest of the description goes back as the tap reported
  // it.
  enviar<void, CFArrayRef>(*d, "setProcesses:", procesos.como<CFArrayRef>());
  const AudioObjectPropertyAddress direccion{kAudioTapPropertyDescription, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
  const id descripcion = *d;
  // The property's data is the object pointer itself, hence its address and the size of a pointer.
  const OSStatus e = AudioObjectSetPropertyData(tap_, &direccion, 0, nullptr, sizeof descripcion, &descripcion);
  enviar<void>(descripcion, "release");
  if (e != 0) return false;
  // Stored only after the system accepts it, so a refused change is still seen as a difference on
  // the next call.
  excluidos_ = std::move(ahora);
  return true;
}

bool Agregado::suena_algo() const {
  const auto objetos = ca::leer_lista(kAudioHardwarePropertyProcessObjectList);
  if (!objetos) return false;
  for (const AudioObjectID objeto : *objetos) {
    if (std::ranges::find(excluidos_, objeto) != excluidos_.end()) continue;
    // A process whose state cannot be read counts as silent.
    const auto suena = ca::leer<UInt32>(objeto, kAudioProcessPropertyIsRunningOutput);
    if (suena && *suena != 0) return true;
  }
  return false;
}

Agregado::~Agregado() {
  // The id is 0 when creating the aggregate failed. `tap_` needs no such test, because `crear_tap`
  // reports an id of 0 as an error.
  if (dispositivo_ != 0) AudioHardwareDestroyAggregateDevice(dispositivo_);
  destruir_(tap_);
}

}  // namespace fuentes::macos
