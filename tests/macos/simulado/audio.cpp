// Simulated CoreAudio: devices, process objects and their properties; I/O procedures; aggregate
// devices recorded as described.
#include <CoreAudio/CoreAudio.h>

#include <fmt/format.h>

#include <cstring>
#include <algorithm>
#include <expected>
#include <functional>

#include "macos/simulado/objetos.h"
#include "macos/simulado/simulado.h"

namespace simulado {
namespace {

constexpr OSStatus kNoHay = '!obj';       // kAudioHardwareBadObjectError
constexpr OSStatus kDesconocida = 'who?';  // kAudioHardwareUnknownPropertyError
constexpr OSStatus kTamano = '!siz';       // kAudioHardwareBadPropertySizeError

// A registered I/O procedure, kept under the number that its id carries. `apagados` is empty until
// the stream usage is set, which counts as every stream on.
struct Proc {
  AudioObjectID dispositivo;
  AudioDeviceIOProc funcion;
  void* cliente;
  bool arrancado = false;
  std::vector<bool> apagados;  // input streams turned off for it (kAudioDevicePropertyIOProcStreamUsage)
};
// False until the program sets the run loop property to null; while it is false, cambiar() only
// queues.
bool g_avisos_en_hilo_propio = false;  // the server's setting for this process: not reset
std::vector<std::function<void(Sistema&)>> g_sin_avisar;  // changes waiting on the main run loop
std::map<std::uintptr_t, Proc> g_procs;
// Incremented before use, so the first id is 1 and an id is not null. reiniciar() leaves this
// counter alone, so an id kept from an earlier test does not match a newer procedure.
std::uintptr_t g_siguiente_proc = 0;
AudioObjectID g_siguiente_agregado = 900;

// Copies the object's raw memory, so T must be trivially copyable. For a reference only the
// pointer is copied, not what it points to.
template <class T>
std::vector<std::uint8_t> bytes(const T& v) {
  std::vector<std::uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Creates a string whose one reference travels inside the returned bytes; whoever receives them
// must release it. The cast to Objeto* comes first because plano() reads an opaque pointer back as
// an Objeto, and the address must be that of this base.
std::vector<std::uint8_t> cadena(const std::string& t) {
  CFStringRef s = reinterpret_cast<CFStringRef>(static_cast<Objeto*>(new Cadena(t)));
  return bytes(s);
}

// The caller must hold cerrojo(). The pointer goes into the `aparatos` vector, so it is good only
// until a device is added or removed.
Aparato* aparato(AudioObjectID id) {
  for (Aparato& a : sistema().aparatos)
    if (a.id == id) return &a;
  return nullptr;
}

// Some process the aggregate's tap takes (one it does not leave out) plays.
bool suena_algo_del_tap(const Aparato& agregado) {
  // With objects 5 and 6 playing, a tap that excludes {5} gives true and one that excludes {5, 6}
  // gives false. An aggregate whose uuid matches no tap hears nothing.
  for (const Tap& t : sistema().taps) {
    if (t.uuid != agregado.uuid_tap) continue;
    for (const Proceso& p : sistema().procesos)
      if (p.suena && std::ranges::find(t.excluidos, static_cast<std::int32_t>(p.objeto)) == t.excluidos.end())
        return true;
  }
  return false;
}

// Builds an AudioBufferList with channel counts only, sizes zero and data null, as a stream
// configuration is reported. Streams {2, 1} give 8 + 2 x 16 = 40 bytes. The fields are written
// with memcpy because the storage is a plain byte vector.
std::vector<std::uint8_t> lista_de_buferes(const std::vector<UInt32>& flujos) {
  std::vector<std::uint8_t> b(offsetof(AudioBufferList, mBuffers) + flujos.size() * sizeof(AudioBuffer));
  const UInt32 n = static_cast<UInt32>(flujos.size());
  std::memcpy(b.data(), &n, sizeof n);
  for (std::size_t i = 0; i < flujos.size(); ++i) {
    const AudioBuffer ab{flujos[i], 0, nullptr};
    std::memcpy(b.data() + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), &ab, sizeof ab);
  }
  return b;
}

// A property's value; `crear` false only asks its size (no string is made for it).
std::expected<std::vector<std::uint8_t>, OSStatus> valor(AudioObjectID objeto, const AudioObjectPropertyAddress& d,
                                                          UInt32 tq, const void* q, bool crear) {
  // The caller holds cerrojo(). The object is looked for as the system, then among taps, processes
  // and devices; the first match decides, and a property it lacks is an error without looking
  // further.
  Sistema& s = sistema();
  if (d.mElement != kAudioObjectPropertyElementMain) return std::unexpected(kDesconocida);
  if (objeto == kAudioObjectSystemObject) {
    switch (d.mSelector) {
      case kAudioHardwarePropertyDevices: {
        std::vector<std::uint8_t> b;
        for (const Aparato& a : s.aparatos) {
          const auto x = bytes(a.id);
          b.insert(b.end(), x.begin(), x.end());
        }
        return b;
      }
      case kAudioHardwarePropertyDefaultInputDevice:
        if (!s.entrada) return std::unexpected(kDesconocida);
        return bytes(*s.entrada);
      case kAudioHardwarePropertyDefaultOutputDevice:
        if (!s.salida) return std::unexpected(kDesconocida);
        return bytes(*s.salida);
      case kAudioHardwarePropertyTranslateUIDToDevice: {
        if (tq != sizeof(CFStringRef) || !q) return std::unexpected(kTamano);
        const std::string uid = texto_de(*static_cast<const CFStringRef*>(q));
        // An unknown UID is no error: the answer is device 0 with success, so callers must check
        // for zero. Devices without a UID are passed over, so an empty query does not find them.
        AudioObjectID id = 0;
        for (const Aparato& a : s.aparatos)
          if (!a.uid.empty() && a.uid == uid) id = a.id;
        return bytes(id);
      }
      case kAudioHardwarePropertyProcessObjectList: {
        // A test can make this one query fail with a status of its choice.
        if (s.fallo_lista_de_procesos) return std::unexpected(*s.fallo_lista_de_procesos);
        std::vector<std::uint8_t> b;
        for (const Proceso& p : s.procesos) {
          const auto x = bytes(p.objeto);
          b.insert(b.end(), x.begin(), x.end());
        }
        return b;
      }
      default: return std::unexpected(kDesconocida);
    }
  }
  for (const Tap& t : s.taps) {
    if (t.id != objeto) continue;
    if (d.mSelector == kAudioTapPropertyFormat) {
      // Stereo 32-bit float at the rate of the output it follows (the default one for a global tap).
      AudioStreamBasicDescription f{48000.0, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat, 8, 1, 8, 2, 32, 0};
      // 48000 stays when no output matches. A global tap over a default output at 44100 reports
      // 44100.
      for (const Aparato& a : s.aparatos)
        if ((t.global && s.salida && a.id == *s.salida) || (!t.global && a.uid == t.uid_salida))
          f.mSampleRate = a.formato.mSampleRate;
      return bytes(f);
    }
    return std::unexpected(kDesconocida);
  }
  for (const Proceso& p : s.procesos) {
    if (p.objeto != objeto) continue;
    // A process without a pid falls through to the unknown-property error below, like one that
    // cannot be identified.
    if (d.mSelector == kAudioProcessPropertyPID && p.pid) return bytes(*p.pid);
    if (d.mSelector == kAudioProcessPropertyIsRunningOutput) return bytes(UInt32{p.suena});
    return std::unexpected(kDesconocida);
  }
  const Aparato* a = aparato(objeto);
  if (!a) return std::unexpected(kNoHay);
  // Any scope other than input, the global one included, selects the output streams.
  const auto& flujos = d.mScope == kAudioObjectPropertyScopeInput ? a->entradas : a->salidas;
  switch (d.mSelector) {
    case kAudioDevicePropertyDeviceUID:
      if (a->uid.empty()) return std::unexpected(kDesconocida);
      // A size query gets a null reference, which is as long as a real one, so no string is made
      // that nobody would release.
      return crear ? cadena(a->uid) : bytes(CFStringRef{});
    case kAudioObjectPropertyName:
      if (!a->nombre) return std::unexpected(kDesconocida);
      return crear ? cadena(*a->nombre) : bytes(CFStringRef{});
    case kAudioDevicePropertyStreamConfiguration:
      if (d.mScope == kAudioObjectPropertyScopeGlobal) return std::unexpected(kDesconocida);
      return lista_de_buferes(flujos);
    case kAudioDevicePropertyStreamFormat:
      // A device has no format in a direction where it has no streams.
      if (flujos.empty()) return std::unexpected(kDesconocida);
      return bytes(a->formato);
    case kAudioDevicePropertyDeviceIsAlive: return bytes(UInt32{a->vivo});
    case kAudioDevicePropertyDataSource:
      if (d.mScope != kAudioObjectPropertyScopeOutput || !a->fuente) return std::unexpected(kDesconocida);
      return bytes(*a->fuente);
    default: return std::unexpected(kDesconocida);
  }
}

// The plain form of what a CoreFoundation tree holds, so that tests read back an aggregate's
// description after the program has released it.
nlohmann::json plano(CFTypeRef r) {
  // The cast from void pointer is valid only because references are handed out as Objeto*. The
  // dynamic casts then find the concrete kind; a null reference fails them all and ends as JSON
  // null.
  const auto* o = static_cast<const Objeto*>(r);
  if (const auto* c = dynamic_cast<const Cadena*>(o)) return c->texto;
  if (const auto* b = dynamic_cast<const Booleano*>(o)) return b->valor;
  if (const auto* n = dynamic_cast<const Numero*>(o)) return n->valor;
  if (const auto* l = dynamic_cast<const Lista*>(o)) {
    nlohmann::json j = nlohmann::json::array();
    for (const void* v : l->valores) j.push_back(plano(v));
    return j;
  }
  if (const auto* d = dynamic_cast<const Diccionario*>(o)) {
    nlohmann::json j = nlohmann::json::object();
    for (auto [k, v] : d->pares) j[texto_de(k)] = plano(v);
    return j;
  }
  return nullptr;
}

}  // namespace

// Takes no lock itself: code that reads or changes the state while other threads may use it must
// hold cerrojo().
Sistema& sistema() {
  static Sistema s;
  return s;
}

std::mutex& cerrojo() {
  // Not recursive: a function that holds it must not call another that takes it.
  static std::mutex m;
  return m;
}

void reiniciar() {
  std::lock_guard c(cerrojo());
  // Replaces the whole state, taps and recorded events included. The id counters and the
  // notification setting survive.
  sistema() = Sistema{};
  g_procs.clear();
  g_sin_avisar.clear();
  valor_tap = 0.0f;
}

void cambiar(const std::function<void(Sistema&)>& cambio) {
  std::lock_guard c(cerrojo());
  // With notifications on their own thread the change is visible on return; otherwise it waits in
  // the queue, as it would for a main run loop that nobody runs. `cambio` runs under the lock, so
  // it must work through its argument and not call back into functions that lock.
  if (g_avisos_en_hilo_propio) cambio(sistema());
  else g_sin_avisar.push_back(cambio);
}

bool avisos_en_hilo_propio() {
  std::lock_guard c(cerrojo());
  return g_avisos_en_hilo_propio;
}

void entregar(std::size_t tramas) {
  // The lock is held through the callbacks, so an I/O procedure that called AudioDeviceStop or any
  // other locking function from here would deadlock.
  std::lock_guard c(cerrojo());
  std::vector<std::vector<float>> datos;
  for (auto& [n, p] : g_procs) {
    // Null when the device was removed with the procedure still registered; such a procedure is
    // skipped.
    const Aparato* a = aparato(p.dispositivo);
    if (!p.arrancado || !a || !a->vivo) continue;
    if (a->autoarranque && !suena_algo_del_tap(*a)) continue;  // started, but waiting for sound
    datos.clear();
    // 64-bit words give the pointer fields their alignment. The size is rounded up with a word to
    // spare: two streams need 40 bytes and get (40 + 7) / 8 + 1 = 6 words, 48 bytes.
    std::vector<std::uint64_t> memoria(
        (offsetof(AudioBufferList, mBuffers) + a->entradas.size() * sizeof(AudioBuffer) + 7) / 8 + 1, 0);
    auto* lista = reinterpret_cast<AudioBufferList*>(memoria.data());
    lista->mNumberBuffers = static_cast<UInt32>(a->entradas.size());
    for (std::size_t i = 0; i < a->entradas.size(); ++i) {
      // An aggregate's streams are ordered: the first `flujos_del_subdispositivo` belong to the
      // sub-devices and the rest to the tap.
      const bool del_tap = a->agregado && i >= a->flujos_del_subdispositivo;
      // Every sample of a stream has one constant value: the tap's, the stream's own in `valores`,
      // or else the device's. When `datos` grows, the inner vectors are moved and keep their
      // storage, so the pointers already put in the list stay valid.
      datos.emplace_back(tramas * a->entradas[i], del_tap ? valor_tap : i < a->valores.size() ? a->valores[i] : a->valor);
      const bool apagado = i < p.apagados.size() && p.apagados[i];
      // A stream turned off still reports its full size; only the null data tells it apart.
      lista->mBuffers[i] = AudioBuffer{a->entradas[i], static_cast<UInt32>(datos.back().size() * 4),
                                       apagado ? nullptr : datos.back().data()};
    }
    // The time stamps and the output list are null, so the procedure must not read them.
    p.funcion(p.dispositivo, nullptr, lista, nullptr, nullptr, nullptr, p.cliente);
  }
}

}  // namespace simulado

using namespace simulado;

extern "C" {

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID o, const AudioObjectPropertyAddress* d, UInt32 tq,
                                        const void* q, UInt32* tamano) {
  std::lock_guard c(cerrojo());
  const auto v = valor(o, *d, tq, q, false);
  if (!v) return v.error();
  *tamano = static_cast<UInt32>(v->size());
  return 0;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID o, const AudioObjectPropertyAddress* d, UInt32 tq, const void* q,
                                    UInt32* tamano, void* datos) {
  if (d->mSelector == kAudioTapPropertyDescription) {
    std::optional<Tap> tap;
    {
      // Copied under the lock, so the description can be built after releasing it without touching
      // the shared vector.
      std::lock_guard c(cerrojo());
      for (const Tap& t : sistema().taps)
        if (t.id == o) tap = t;
    }
    if (!tap) return kNoHay;
    if (*tamano < sizeof(void*)) return kTamano;
    const void* descripcion = descripcion_de(*tap);  // made outside the lock: it takes it
    std::memcpy(datos, &descripcion, sizeof descripcion);
    *tamano = sizeof descripcion;
    return 0;
  }
  std::lock_guard c(cerrojo());
  auto v = valor(o, *d, tq, q, true);
  if (!v) return v.error();
  // Properties that are arrays accept a short buffer and are cut: three devices are 12 bytes, and
  // a buffer of 8 receives the first two and a size of 8. Anything else must fit whole.
  const bool lista = d->mSelector == kAudioHardwarePropertyDevices || d->mSelector == kAudioHardwarePropertyProcessObjectList ||
                     d->mSelector == kAudioDevicePropertyStreamConfiguration;
  if (!lista && *tamano < v->size()) {
    // The string was already made by valor(); since its reference will not reach the caller, it is
    // released here or it would leak.
    if (d->mSelector == kAudioDevicePropertyDeviceUID || d->mSelector == kAudioObjectPropertyName) {
      CFStringRef s;
      std::memcpy(&s, v->data(), sizeof s);
      CFRelease(s);
    }
    return kTamano;
  }
  const std::size_t n = std::min<std::size_t>(*tamano, v->size());  // an array is cut to fit
  // An empty list may have a null data pointer, which memcpy must not be given.
  if (n > 0) std::memcpy(datos, v->data(), n);
  *tamano = static_cast<UInt32>(n);
  return 0;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID o, const AudioObjectPropertyAddress* d, UInt32, const void*,
                                    UInt32 tamano, const void* datos) {
  if (o == kAudioObjectSystemObject && d->mSelector == kAudioHardwarePropertyRunLoop) {
    if (tamano != sizeof(CFRunLoopRef)) return kTamano;
    CFRunLoopRef bucle;
    std::memcpy(&bucle, datos, sizeof bucle);
    std::lock_guard c(cerrojo());
    // A null run loop asks for notifications on the server's own thread.
    g_avisos_en_hilo_propio = bucle == nullptr;
    if (g_avisos_en_hilo_propio) {
      // The changes held back until now are applied in the order they came, under the same lock,
      // so the next query sees them all.
      for (const auto& cambio : g_sin_avisar) cambio(sistema());
      g_sin_avisar.clear();
    }
    return 0;
  }
  if (d->mSelector == kAudioTapPropertyDescription) {
    if (tamano != sizeof(void*)) return kTamano;
    const void* descripcion;
    std::memcpy(&descripcion, datos, sizeof descripcion);
    const auto nueva = tap_de(descripcion);
    if (!nueva) return 'nope';
    std::lock_guard c(cerrojo());
    for (Tap& t : sistema().taps)
      if (t.id == o) {
        // Only the exclusion list is taken over; the tap keeps its id, uuid and the rest whatever
        // the new description says.
        t.excluidos = nueva->excluidos;
        sistema().sucesos.push_back(fmt::format("tap~ {}", o));
        return 0;
      }
    return kNoHay;
  }
  if (d->mSelector == kAudioDevicePropertyIOProcStreamUsage && d->mScope == kAudioObjectPropertyScopeInput) {
    // The 12 bytes before the flags must be there before the count can be read; the full length is
    // checked once the count is known.
    if (tamano < offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn)) return kTamano;
    AudioHardwareIOProcStreamUsage cabeza;
    std::memcpy(&cabeza, datos, offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn));
    std::lock_guard c(cerrojo());
    const auto p = g_procs.find(reinterpret_cast<std::uintptr_t>(cabeza.mIOProc));
    const Aparato* a = aparato(o);
    // An id is valid only on the device it was created for.
    if (p == g_procs.end() || p->second.dispositivo != o || !a) return kNoHay;
    // Every stream of the direction must be described.
    if (cabeza.mNumberStreams != a->entradas.size() ||
        tamano < offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn) + 4 * cabeza.mNumberStreams)
      return kTamano;
    p->second.apagados.assign(cabeza.mNumberStreams, false);
    // The flags are read from the caller's buffer, because `cabeza` has room for one and only its
    // first 12 bytes were filled.
    for (UInt32 i = 0; i < cabeza.mNumberStreams; ++i) {
      UInt32 encendido;
      std::memcpy(&encendido, static_cast<const char*>(datos) + offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn) + 4 * i,
                  4);
      p->second.apagados[i] = encendido == 0;
    }
    return 0;
  }
  return kDesconocida;
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID d, AudioDeviceIOProc f, void* cliente, AudioDeviceIOProcID* id) {
  std::lock_guard c(cerrojo());
  if (!aparato(d) || !f || !id) return kNoHay;
  const std::uintptr_t n = ++g_siguiente_proc;
  // A new procedure starts stopped and with all its streams on.
  g_procs[n] = Proc{d, f, cliente, false, {}};
  *id = reinterpret_cast<AudioDeviceIOProcID>(n);
  return 0;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID d, AudioDeviceIOProcID id) {
  std::lock_guard c(cerrojo());
  const auto n = reinterpret_cast<std::uintptr_t>(id);
  const auto p = g_procs.find(n);
  if (p == g_procs.end() || p->second.dispositivo != d) return kNoHay;
  // A procedure that is still started can be destroyed too; entregar() then no longer finds it.
  g_procs.erase(p);
  return 0;
}

OSStatus AudioDeviceStart(AudioObjectID d, AudioDeviceIOProcID id) {
  std::lock_guard c(cerrojo());
  const auto p = g_procs.find(reinterpret_cast<std::uintptr_t>(id));
  if (p == g_procs.end() || p->second.dispositivo != d) return kNoHay;
  // Starting again leaves the flag as it is but records another event, so tests can count the
  // calls.
  p->second.arrancado = true;
  sistema().sucesos.push_back(fmt::format("start {}", d));
  return 0;
}

OSStatus AudioDeviceStop(AudioObjectID d, AudioDeviceIOProcID id) {
  std::lock_guard c(cerrojo());
  const auto p = g_procs.find(reinterpret_cast<std::uintptr_t>(id));
  if (p == g_procs.end() || p->second.dispositivo != d) return kNoHay;
  p->second.arrancado = false;
  sistema().sucesos.push_back(fmt::format("stop {}", d));
  return 0;
}

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef descripcion, AudioObjectID* id) {
  std::lock_guard c(cerrojo());
  // The failure set by a test comes first, before the description is looked at, and leaves no
  // trace in the state.
  if (sistema().fallo_agregado) return *sistema().fallo_agregado;
  nlohmann::json j = plano(descripcion);
  if (!j.is_object() || !j.contains("uid") || !j.contains("master")) return 'nope';
  // The main sub-device must exist already. This pointer goes into `aparatos`, so it is used up
  // before the push_back below, which may move the elements.
  const Aparato* principal = nullptr;
  for (const Aparato& a : sistema().aparatos)
    if (a.uid == j["master"].get<std::string>()) principal = &a;
  if (!principal) return kNoHay;
  Aparato a;
  a.id = ++g_siguiente_agregado;
  a.uid = j["uid"];
  a.nombre = j.value("name", "");
  // The input streams of every sub-device come first, then the tap's stereo stream; the format
  // of the input scope is that of the first stream.
  for (const auto& sub : j.value("subdevices", nlohmann::json::array()))
    for (const Aparato& x : sistema().aparatos)
      if (x.uid == sub.value("uid", "")) {
        a.entradas.insert(a.entradas.end(), x.entradas.begin(), x.entradas.end());
        a.valor = x.valor;
      }
  // Counted before the tap's stream is appended. A microphone with one mono stream gives
  // `entradas` {1, 2} and a count of 1, so index 1 is the tap's.
  a.flujos_del_subdispositivo = a.entradas.size();
  a.entradas.push_back(2);
  // Only the first tap of the list is linked; its uuid is what suena_algo_del_tap() searches by.
  if (j.contains("taps") && !j["taps"].empty()) a.uuid_tap = j["taps"][0].value("uid", "");
  a.autoarranque = j.value("tapautostart", false);
  a.formato = principal->formato;
  // Without sub-device streams the tap's comes first, so the format becomes 32-bit float; the
  // sample rate is still that of the main device.
  if (a.flujos_del_subdispositivo == 0) {
    a.formato.mFormatID = kAudioFormatLinearPCM;
    a.formato.mFormatFlags = kAudioFormatFlagIsFloat;
    a.formato.mBitsPerChannel = 32;
  }
  a.agregado = true;
  sistema().aparatos.push_back(a);
  j["id"] = a.id;
  sistema().agregados.push_back(j);
  // Holds the keys of the latest aggregate only. They are read from the dictionary itself because
  // a JSON object sorts its keys and so loses the order of the pairs.
  sistema().claves_del_agregado.clear();
  // The downcast holds because plano() gives an object only for a Diccionario, and anything else
  // was refused above.
  for (auto [k, v] : static_cast<const Diccionario*>(static_cast<const Objeto*>(static_cast<CFTypeRef>(descripcion)))->pares)
    sistema().claves_del_agregado.push_back(texto_de(k));
  sistema().sucesos.push_back(fmt::format("agregado+ {}", a.id));
  *id = a.id;
  return 0;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID id) {
  std::lock_guard c(cerrojo());
  auto& s = sistema();
  const Aparato* a = aparato(id);
  // An ordinary device is refused like an unknown id: only aggregates can be destroyed.
  if (!a || !a->agregado) return kNoHay;
  // From here on `a` may point to a moved or removed element and must not be used. Procedures
  // registered on the aggregate remain until they are destroyed.
  std::erase_if(s.aparatos, [&](const Aparato& x) { return x.id == id; });
  std::erase_if(s.agregados, [&](const nlohmann::json& j) { return j["id"] == id; });
  s.sucesos.push_back(fmt::format("agregado- {}", id));
  return 0;
}

}  // extern "C"
