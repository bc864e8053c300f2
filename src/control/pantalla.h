// The terminal of the live view: the alternate screen with the cursor hidden and typed keys not
// echoed, one whole screen redrawn in place with plain ANSI escapes, and the terminal handed back
// exactly as it was found when the view goes (its owner), whatever way the client leaves: a
// fatal signal (a crash, an abort) hands it back too before the process ends. One at a time.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace control {

class Pantalla {
 public:
  // None when `salida` is not a terminal (the client then prints JSON lines as always).
  static std::unique_ptr<Pantalla> abrir(std::FILE* salida);
  ~Pantalla();
  Pantalla(const Pantalla&) = delete;
  Pantalla& operator=(const Pantalla&) = delete;

  std::size_t ancho() const;  // columns now (the window may have been resized)
  // Lines that do not fit the window's height are left out: a screen that scrolled would no
  // longer be redrawn in place.
  void dibujar(const std::vector<std::string>& lineas);

 private:
  Pantalla(std::FILE* salida, int fd) : salida_(salida), fd_(fd) {}
  std::FILE* salida_;
  int fd_;
  termios antes_{};
  bool con_modos_ = false;  // `antes_` holds the modes to put back
};

}  // namespace control
