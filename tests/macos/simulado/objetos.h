// The simulated CoreFoundation and Objective-C objects: one base with a retain count, shared
// by both worlds as toll-free bridging makes them on macOS.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace simulado {

struct Objeto {
  Objeto();
  explicit Objeto(bool inmortal);
  virtual ~Objeto();
  std::atomic<long> cuenta{1};
  const bool inmortal = false;
};

struct Cadena : Objeto {
  explicit Cadena(std::string t) : texto(std::move(t)) {}
  Cadena(std::string t, bool inmortal) : Objeto(inmortal), texto(std::move(t)) {}
  std::string texto;
};

struct Numero : Objeto {
  std::int32_t valor = 0;
};

struct Booleano : Objeto {
  explicit Booleano(bool v) : Objeto(true), valor(v) {}
  bool valor;
};

struct Lista : Objeto {
  ~Lista() override;
  std::vector<const void*> valores;
};

struct Diccionario : Objeto {
  ~Diccionario() override;
  std::vector<std::pair<const void*, const void*>> pares;
};

// A CF string's text; empty for anything that is not one.
std::string texto_de(CFTypeRef r);

// An object handed out autoreleased: freed when the innermost pool of this thread is popped.
void autoliberar(Objeto* o);

}  // namespace simulado
