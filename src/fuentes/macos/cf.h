// The one owner of a CoreFoundation object the program created, and the two ways it makes
// them from plain values: strings and dictionaries.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string_view>
#include <utility>
#include <vector>

namespace fuentes::macos {

class Cf {
 public:
  Cf() = default;
  // Takes over a reference the caller owns (a "Create" result); null is allowed.
  explicit Cf(CFTypeRef r) : r_(r) {}
  Cf(Cf&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Cf& operator=(Cf&& o) noexcept {
    if (this != &o) {
      soltar();
      r_ = std::exchange(o.r_, nullptr);
    }
    return *this;
  }
  Cf(const Cf&) = delete;
  Cf& operator=(const Cf&) = delete;
  ~Cf() { soltar(); }

  CFTypeRef get() const { return r_; }
  explicit operator bool() const { return r_ != nullptr; }
  template <class T>
  T como() const {
    return static_cast<T>(r_);
  }

  // A new string of `texto` without its NUL bytes; empty when CoreFoundation refuses.
  static Cf texto(std::string_view texto);
  // A new dictionary of the pairs in order; the values are retained by it and stay the
  // caller's. Empty when a key or the dictionary cannot be made, or a value is missing.
  static Cf diccionario(const std::vector<std::pair<std::string_view, CFTypeRef>>& pares);
  // A new array of the values, retained by it. Empty on failure or a missing value.
  static Cf lista(const std::vector<CFTypeRef>& valores);

 private:
  void soltar() {
    if (r_) CFRelease(std::exchange(r_, nullptr));
  }
  CFTypeRef r_ = nullptr;
};

}  // namespace fuentes::macos
