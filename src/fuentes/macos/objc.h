// Messages to Objective-C objects from C++: objc_msgSend cast to the method's own prototype, as
// the runtime requires, and the autorelease pool around work with such objects.
#pragma once

#include <objc/message.h>
#include <objc/runtime.h>

// Exported by the runtime, declared by no public header.
extern "C" void* objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void* pool);

namespace fuentes::macos {

template <class R, class... A>
R enviar(const void* objeto, const char* selector, A... argumentos) {
  using Metodo = R (*)(const void*, SEL, A...);
  return reinterpret_cast<Metodo>(&objc_msgSend)(objeto, sel_registerName(selector), argumentos...);
}

inline bool responde(const void* objeto, const char* selector) {
  return enviar<BOOL>(objeto, "respondsToSelector:", sel_registerName(selector));
}

// A pool around the work with autoreleased objects, popped on every way out.
class Piscina {
 public:
  Piscina() : p_(objc_autoreleasePoolPush()) {}
  ~Piscina() { objc_autoreleasePoolPop(p_); }
  Piscina(const Piscina&) = delete;
  Piscina& operator=(const Piscina&) = delete;

 private:
  void* p_;
};

}  // namespace fuentes::macos
