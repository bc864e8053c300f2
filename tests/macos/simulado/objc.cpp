// Simulated Objective-C runtime, as far as building a CATapDescription goes: the class, its
// selectors, autorelease pools, and the two process-tap functions found with dlsym.
#include <CoreAudio/CoreAudio.h>
#include <dlfcn.h>
#include <objc/runtime.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "macos/simulado/objetos.h"
#include "macos/simulado/simulado.h"

#undef dlsym  // the real one, for everything the system does not simulate

namespace simulado {

// Its number stays in descripciones_vivas from construction until the last release destroys it, so
// a description left there is one still referenced.
struct DescripcionTap : Objeto {
  DescripcionTap() {
    static std::atomic<int> n{0};
    // The counter is padded with zeros to twelve digits, so the first object ends in 000000000001
    // and each gets a distinct, well-formed UUID.
    uuid = fmt::format("6A1D3E2C-0000-4000-8000-{:012}", ++n);
    std::lock_guard c(cerrojo());
    sistema().descripciones_vivas.push_back(n);
    numero = n;
  }
  ~DescripcionTap() override {
    std::lock_guard c(cerrojo());
    std::erase(sistema().descripciones_vivas, numero);
  }
  int numero = 0;
  // False after alloc and set by an initializer. crear_tap and tap_de refuse a description while
  // it is false.
  bool iniciada = false;
  Tap tap;
  std::string uuid;
};

struct Uuid : Objeto {
  std::string texto;
};

namespace {

// Immortal, and recognised by address: objc_msgSend compares the receiver with it to tell class
// messages from instance messages.
struct ClaseTap : Objeto {
  ClaseTap() : Objeto(true) {}
} g_clase;

// AVFoundation's capture device class, as far as the microphone's authorization goes, and its
// media type constant AVMediaTypeAudio (an NSString, "soun").
struct ClaseCaptura : Objeto {
  ClaseCaptura() : Objeto(true) {}
} g_captura;
Cadena g_tipo_audio("soun", true);
// A data symbol found with dlsym yields the variable's address, not its value. This extra pointer
// lets callers dereference once to reach the string, as with the real constant.
const void* g_av_media_type_audio = static_cast<Objeto*>(&g_tipo_audio);

// Stack of autorelease pools for each thread, the innermost at the back.
thread_local std::vector<std::vector<Objeto*>> t_piscinas;

std::vector<std::int32_t> numeros(CFTypeRef lista) {
  std::vector<std::int32_t> r;
  const auto a = static_cast<CFArrayRef>(lista);
  for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
    // Reset for each element, because CFNumberGetValue leaves it untouched on failure: an element
    // that is not a number becomes 0 and the positions still match.
    std::int32_t v = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(a, i)), kCFNumberSInt32Type, &v);
    r.push_back(v);
  }
  return r;
}

}  // namespace

// Builds a description that is already initialized, skipping alloc and init. Its uuid field is set
// as well as the tap's, because crear_tap copies that field over tap.uuid. The caller receives the
// new object's reference.
const void* descripcion_de(const Tap& tap) {
  auto* d = new DescripcionTap;
  d->iniciada = true;
  d->tap = tap;
  d->uuid = tap.uuid;
  return static_cast<Objeto*>(d);
}

// Empty for null, for an object of another type and for a description that was allocated but never
// initialized.
std::optional<Tap> tap_de(const void* descripcion) {
  const auto* d = dynamic_cast<const DescripcionTap*>(static_cast<const Objeto*>(descripcion));
  if (!d || !d->iniciada) return std::nullopt;
  return d->tap;
}

// The pool takes over the caller's reference without adding one, and objc_autoreleasePoolPop
// releases it later. With no pool open on this thread it throws, so a forgotten pool shows up at
// once.
void autoliberar(Objeto* o) {
  if (t_piscinas.empty()) throw std::logic_error("autorelease without a pool");
  t_piscinas.back().push_back(o);
}

}  // namespace simulado

using namespace simulado;

namespace {

OSStatus crear_tap(id descripcion, AudioObjectID* tap) {
  auto* d = dynamic_cast<DescripcionTap*>(reinterpret_cast<Objeto*>(descripcion));
  if (!d || !d->iniciada) return 'nope';
  std::lock_guard c(cerrojo());
  // A failure set by the test returns before anything is recorded: no tap, no event, and the
  // output identifier stays unwritten.
  if (sistema().fallo_tap) return *sistema().fallo_tap;
  // Guarded by the lock above. The first tap gets 501, and numbers are not reused after a tap is
  // destroyed.
  static AudioObjectID siguiente = 500;
  d->tap.id = ++siguiente;
  d->tap.uuid = d->uuid;
  // Stores a copy, so changing or releasing the description later does not affect the tap already
  // created.
  sistema().taps.push_back(d->tap);
  sistema().sucesos.push_back(fmt::format("tap+ {}", d->tap.id));
  *tap = d->tap.id;
  return 0;
}

OSStatus destruir_tap(AudioObjectID tap) {
  std::lock_guard c(cerrojo());
  auto& t = sistema().taps;
  const auto antes = t.size();
  std::erase_if(t, [&](const Tap& x) { return x.id == tap; });
  // An unchanged size means no tap had this identifier, so destroying the same tap twice fails the
  // second time and logs no second event.
  if (t.size() == antes) return '!obj';
  sistema().sucesos.push_back(fmt::format("tap- {}", tap));
  return 0;
}

}  // namespace

extern "C" {

void* simulado_dlsym(void* handle, const char* nombre) {
  const std::string n = nombre;
  if (n == "AudioHardwareCreateProcessTap" || n == "AudioHardwareDestroyProcessTap") {
    // objc_getClass tests the same flag, so the functions and the CATapDescription class disappear
    // together when a test turns taps off.
    if (!sistema().con_taps) return nullptr;
    return n == "AudioHardwareCreateProcessTap" ? reinterpret_cast<void*>(&crear_tap)
                                                 : reinterpret_cast<void*>(&destruir_tap);
  }
  if (n == "AVMediaTypeAudio") return const_cast<void*>(static_cast<const void*>(&g_av_media_type_audio));
  // Reaches the system's own dlsym because the macro was undefined at the top; otherwise this
  // could call itself.
  return dlsym(handle, nombre);
}

Class objc_getClass(const char* nombre) {
  if (std::string_view(nombre) == "AVCaptureDevice") return reinterpret_cast<Class>(static_cast<Objeto*>(&g_captura));
  if (std::string_view(nombre) != "CATapDescription" || !sistema().con_taps) return nullptr;
  return reinterpret_cast<Class>(static_cast<Objeto*>(&g_clase));
}

SEL sel_registerName(const char* s) {
  static std::mutex m;
  static std::set<std::string> nombres;
  std::lock_guard c(m);
  // Equal names return the same pointer, so selectors can be compared by address. Set nodes never
  // move, so the pointer stays valid as names are added, and it points at the text that
  // objc_msgSend reads back.
  return reinterpret_cast<SEL>(const_cast<char*>(nombres.insert(s).first->c_str()));
}

void* objc_autoreleasePoolPush(void) {
  t_piscinas.emplace_back();
  // The token is the depth after the push: 1 for the outermost pool, 2 for one nested in it.
  return reinterpret_cast<void*>(t_piscinas.size());
}

void objc_autoreleasePoolPop(void* p) {
  const auto nivel = reinterpret_cast<std::uintptr_t>(p);
  // Also drains pools nested inside the one named: with three open, token 2 releases the third,
  // then the second, and leaves the first. The empty test ends the loop for token 0, which the
  // depth comparison alone would never stop.
  while (t_piscinas.size() >= nivel && !t_piscinas.empty()) {
    for (Objeto* o : t_piscinas.back()) CFRelease(o);
    t_piscinas.pop_back();
  }
}

// The real one is a trampoline that jumps to the method with the caller's arguments untouched;
// every method here takes at most three integer or pointer arguments, and returns one.
std::intptr_t objc_msgSend(Objeto* self, SEL op, std::intptr_t a, std::intptr_t b, std::intptr_t c) {
  const std::string s = reinterpret_cast<const char*>(op);
  // A message to nil answers 0, as in Objective-C.
  if (!self) return 0;
  if (self == &g_captura) {
    // Selectors the simulation does not know throw instead of returning 0, so code that sends a
    // new message fails visibly in the test.
    if (s != "authorizationStatusForMediaType:") throw std::logic_error("AVCaptureDevice does not answer " + s);
    if (reinterpret_cast<const void*>(a) != g_av_media_type_audio) throw std::logic_error("not AVMediaTypeAudio");
    return sistema().permiso_microfono;
  }
  if (self == &g_clase) {
    // The caller owns this reference, and the object stays unusable for a tap until one of the
    // init selectors runs.
    if (s == "alloc") return reinterpret_cast<std::intptr_t>(static_cast<Objeto*>(new DescripcionTap));
    throw std::logic_error("CATapDescription does not answer " + s);
  }
  // Handled before the type tests, so it works for any instance. It may delete self, so nothing
  // touches the object afterwards.
  if (s == "release") {
    CFRelease(self);
    return 0;
  }
  if (auto* u = dynamic_cast<Uuid*>(self)) {
    if (s != "UUIDString") throw std::logic_error("NSUUID does not answer " + s);
    auto* t = new Cadena(u->texto);
    // The pool owns the string, so the caller must not release it, and must retain it to keep it
    // beyond the pool.
    autoliberar(t);
    return reinterpret_cast<std::intptr_t>(static_cast<Objeto*>(t));
  }
  auto* d = dynamic_cast<DescripcionTap*>(self);
  if (!d) throw std::logic_error("no object answers " + s);
  // Both init branches fall through to the end of the function, where the description is marked
  // initialized; the other branches return or throw before that.
  if (s == "initStereoGlobalTapButExcludeProcesses:") {
    d->tap.excluidos = numeros(reinterpret_cast<CFTypeRef>(a));
    d->tap.global = true;
  } else if (s == "initExcludingProcesses:andDeviceUID:withStream:") {
    d->tap.excluidos = numeros(reinterpret_cast<CFTypeRef>(a));
    d->tap.uid_salida = texto_de(reinterpret_cast<CFTypeRef>(b));
    d->tap.flujo = static_cast<long>(c);
  } else if (s == "respondsToSelector:") {
    // The argument is itself a selector, and its text can be read directly because
    // sel_registerName returns a pointer to the name.
    const std::string q = reinterpret_cast<const char*>(a);
    // Only the class's own selectors: the `privateTap` property's setter is setPrivate:.
    static const std::set<std::string> propios = {"setName:", "name", "setPrivate:", "isPrivate", "UUID",
                                                  "setProcesses:", "processes", "release"};
    return propios.contains(q);
  } else if (s == "setName:") {
    d->tap.nombre = texto_de(reinterpret_cast<CFTypeRef>(a));
    return 0;
  } else if (s == "setPrivate:") {
    d->tap.privado = static_cast<signed char>(a) != 0;  // a BOOL: only its low byte is passed
    return 0;
  } else if (s == "setProcesses:") {
    // Replaces the whole list given at init; nothing is merged.
    d->tap.excluidos = numeros(reinterpret_cast<CFTypeRef>(a));
    return 0;
  } else if (s == "UUID") {
    auto* u = new Uuid;
    u->texto = d->uuid;
    autoliberar(u);
    return reinterpret_cast<std::intptr_t>(static_cast<Objeto*>(u));
  } else {
    throw std::logic_error("CATapDescription does not answer " + s);
  }
  // Returns self with no extra retain, so the reference obtained from alloc carries over and a
  // single release balances both.
  d->iniciada = true;
  return reinterpret_cast<std::intptr_t>(self);
}

}  // extern "C"
