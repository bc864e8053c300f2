// Simulated CoreFoundation: strings, numbers, booleans, arrays and dictionaries with retain counts.
#include <CoreFoundation/CoreFoundation.h>

#include <cstring>

#include "comun/utf8.h"
#include "macos/simulado/objetos.h"
#include "macos/simulado/simulado.h"

namespace simulado {
namespace {
// Atomic, so constructors and destructors running on different threads keep the count right
// without a lock.
std::atomic<long> g_vivos{0};
}

Objeto::Objeto() { ++g_vivos; }
// Immortal objects are left out of the count here and in the destructor. Both must test the same
// flag, or objetos_vivos() drifts and a leak check built on it misreports.
Objeto::Objeto(bool i) : inmortal(i) {
  if (!inmortal) ++g_vivos;
}
Objeto::~Objeto() {
  if (!inmortal) --g_vivos;
}
// Gives back the reference CFArrayCreate took on each element. An element whose last reference
// this was is deleted in turn, so nested containers unwind recursively.
Lista::~Lista() {
  for (const void* v : valores) CFRelease(v);
}
Diccionario::~Diccionario() {
  for (auto [k, v] : pares) {
    CFRelease(k);
    CFRelease(v);
  }
}

long objetos_vivos() { return g_vivos.load(); }

// The dynamic_cast gives null both for a null reference and for an object that is not a Cadena, so
// either case reads as an empty text instead of failing.
std::string texto_de(CFTypeRef r) {
  const auto* c = dynamic_cast<const Cadena*>(static_cast<const Objeto*>(r));
  return c ? c->texto : std::string();
}

}  // namespace simulado

using simulado::Objeto;

namespace {
simulado::Booleano g_si(true), g_no(false);
simulado::Cadena g_modo("kCFRunLoopDefaultMode", true);
// Valid because references are handed out as the address of the Objeto base: creators static_cast
// to Objeto* before the reinterpret_cast. A new type must do the same, or the address could point
// at the wrong subobject.
Objeto* objeto(CFTypeRef r) { return const_cast<Objeto*>(static_cast<const Objeto*>(r)); }
}  // namespace

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFBooleanRef kCFBooleanTrue = reinterpret_cast<CFBooleanRef>(static_cast<Objeto*>(&g_si));
const CFBooleanRef kCFBooleanFalse = reinterpret_cast<CFBooleanRef>(static_cast<Objeto*>(&g_no));
const CFStringRef kCFRunLoopDefaultMode = reinterpret_cast<CFStringRef>(static_cast<Objeto*>(&g_modo));
// The members stay null because none is ever called: CFArrayCreate and CFDictionaryCreate compare
// just the table's address and do the retaining themselves.
const CFArrayCallBacks kCFTypeArrayCallBacks{0, nullptr, nullptr, nullptr, nullptr};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0, nullptr, nullptr, nullptr, nullptr, nullptr};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0, nullptr, nullptr, nullptr, nullptr};

CFTypeRef CFRetain(CFTypeRef cf) {
  ++objeto(cf)->cuenta;
  return cf;
}

void CFRelease(CFTypeRef cf) {
  Objeto* o = objeto(cf);
  // Tested before the decrement, so however often an immortal object is released it never reaches
  // delete, which would be fatal for a static.
  if (o->inmortal) return;
  // Decrement and test are one atomic step, so of two threads releasing together exactly one sees
  // zero and deletes. The destructor is virtual, so containers also release their contents.
  if (--o->cuenta == 0) delete o;
}

CFIndex CFGetRetainCount(CFTypeRef cf) { return objeto(cf)->cuenta.load(); }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* c, CFStringEncoding e) {
  // Malformed UTF-8 is refused here, which lets CFStringGetLength count by lead bytes without
  // validating again.
  if (!c || e != kCFStringEncodingUTF8 || !comun::utf8_valido(c)) return nullptr;
  return reinterpret_cast<CFStringRef>(static_cast<Objeto*>(new simulado::Cadena(c)));
}

// UTF-16 code units, as CoreFoundation counts a string's length.
CFIndex CFStringGetLength(CFStringRef s) {
  // Counts one unit per byte that is not a continuation byte (10xxxxxx), plus a second for a
  // four-byte lead. For "a", "é", "€" and an emoji, ten bytes in all, the result is 1 + 1 + 1 + 2
  // = 5.
  CFIndex n = 0;
  for (const unsigned char b : simulado::texto_de(s)) {
    if ((b & 0xC0) != 0x80) ++n;
    if ((b & 0xF8) == 0xF0) ++n;  // a surrogate pair
  }
  return n;
}

// Three bytes is the worst case for one unit; a surrogate pair needs four bytes for its two units,
// under the six allowed. The terminating zero is not included, so a caller sizing a buffer adds
// one.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding) { return length * 3; }

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex size, CFStringEncoding e) {
  const std::string t = simulado::texto_de(s);
  // The size must cover the terminator: a five-byte text needs 6, and with 5 the call fails and
  // leaves the buffer untouched. Negative sizes are caught before the cast, which would turn them
  // into huge values.
  if (e != kCFStringEncodingUTF8 || size < 0 || t.size() + 1 > static_cast<std::size_t>(size)) return false;
  std::memcpy(buffer, t.c_str(), t.size() + 1);
  return true;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType t, const void* v) {
  if (t != kCFNumberSInt32Type) return nullptr;
  auto* n = new simulado::Numero;
  std::memcpy(&n->valor, v, sizeof n->valor);
  return reinterpret_cast<CFNumberRef>(static_cast<Objeto*>(n));
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType t, void* v) {
  const auto* n = dynamic_cast<const simulado::Numero*>(static_cast<const Objeto*>(static_cast<CFTypeRef>(number)));
  if (!n || t != kCFNumberSInt32Type) return false;
  // The output is written on success alone; on failure the caller's variable keeps what it held.
  std::memcpy(v, &n->valor, sizeof n->valor);
  return true;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex n, const CFArrayCallBacks* cb) {
  if (cb != &kCFTypeArrayCallBacks || n < 0) return nullptr;
  auto* l = new simulado::Lista;
  // Each element is retained, so the caller may release its own references as soon as the array
  // exists. A count of zero gives an empty list and never reads values.
  for (CFIndex i = 0; i < n; ++i) l->valores.push_back(CFRetain(values[i]));
  return reinterpret_cast<CFArrayRef>(static_cast<Objeto*>(l));
}

CFIndex CFArrayGetCount(CFArrayRef a) {
  return static_cast<CFIndex>(dynamic_cast<const simulado::Lista*>(static_cast<const Objeto*>(static_cast<CFTypeRef>(a)))->valores.size());
}

// The result is borrowed: no retain is added, so it lives as long as the array holds it. An index
// out of range throws from at(), and so does a negative one, since the cast makes it enormous.
const void* CFArrayGetValueAtIndex(CFArrayRef a, CFIndex i) {
  return dynamic_cast<const simulado::Lista*>(static_cast<const Objeto*>(static_cast<CFTypeRef>(a)))
      ->valores.at(static_cast<std::size_t>(i));
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex n,
                                   const CFDictionaryKeyCallBacks* kc, const CFDictionaryValueCallBacks* vc) {
  if (kc != &kCFTypeDictionaryKeyCallBacks || vc != &kCFTypeDictionaryValueCallBacks || n < 0) return nullptr;
  auto* d = new simulado::Diccionario;
  for (CFIndex i = 0; i < n; ++i) d->pares.emplace_back(CFRetain(keys[i]), CFRetain(values[i]));
  return reinterpret_cast<CFDictionaryRef>(static_cast<Objeto*>(d));
}

CFIndex CFDictionaryGetCount(CFDictionaryRef d) {
  return static_cast<CFIndex>(
      dynamic_cast<const simulado::Diccionario*>(static_cast<const Objeto*>(static_cast<CFTypeRef>(d)))->pares.size());
}

// Keys match by their text, not by address, so a key string created separately still finds its
// entry. The scan is linear, the first match wins, and the value is returned without a retain.
const void* CFDictionaryGetValue(CFDictionaryRef d, const void* key) {
  const auto* dic = dynamic_cast<const simulado::Diccionario*>(static_cast<const Objeto*>(static_cast<CFTypeRef>(d)));
  for (auto [k, v] : dic->pares)
    if (simulado::texto_de(k) == simulado::texto_de(key)) return v;
  return nullptr;
}

}  // extern "C"
