/*
 * Builds owned CoreFoundation strings, dictionaries and arrays; the container builders refuse a
 * null element, so a failed inner object surfaces as an empty outer one.
 */
#include "fuentes/macos/cf.h"

#include <algorithm>
#include <string>

namespace fuentes::macos {

Cf Cf::texto(std::string_view texto) {
  std::string c(texto);
  // A C string ends at its first NUL: "a\0b" would be cut to "a", and so becomes "ab".
  std::erase(c, '\0');
  return Cf(CFStringCreateWithCString(kCFAllocatorDefault, c.c_str(), kCFStringEncodingUTF8));
}

Cf Cf::diccionario(const std::vector<std::pair<std::string_view, CFTypeRef>>& pares) {
  std::vector<Cf> claves;
  std::vector<const void*> k, v;
  for (const auto& [clave, valor] : pares) {
    claves.push_back(texto(clave));
    if (!claves.back() || !valor) return Cf();
    k.push_back(claves.back().get());
    v.push_back(valor);
  }
  // The dictionary retains keys and values; our key strings go when `claves` does.
  return Cf(CFDictionaryCreate(kCFAllocatorDefault, k.data(), v.data(), static_cast<CFIndex>(k.size()),
                               &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

Cf Cf::lista(const std::vector<CFTypeRef>& valores) {
  // The array's callbacks retain each element, and CFRetain crashes on null.
  if (std::ranges::find(valores, nullptr) != valores.end()) return Cf();
  std::vector<const void*> v(valores.begin(), valores.end());
  return Cf(CFArrayCreate(kCFAllocatorDefault, v.data(), static_cast<CFIndex>(v.size()), &kCFTypeArrayCallBacks));
}

}  // namespace fuentes::macos
