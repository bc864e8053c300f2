#include "control/pantalla.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace control {

namespace {
constexpr const char* kEntrar = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";  // alternate screen, cursor hidden
constexpr const char* kSalir = "\x1b[0m\x1b[?25h\x1b[?1049l";          // cursor shown, main screen back
}  // namespace

std::unique_ptr<Pantalla> Pantalla::abrir(std::FILE* salida) {
  const int fd = ::fileno(salida);
  if (fd < 0 || !::isatty(fd)) return nullptr;
  std::unique_ptr<Pantalla> p(new Pantalla(salida, fd));
  if (::tcgetattr(fd, &p->antes_) == 0) {
    p->con_modos_ = true;
    termios sin_eco = p->antes_;
    sin_eco.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // keys typed would scribble over the screen
    ::tcsetattr(fd, TCSANOW, &sin_eco);
  }
  std::fputs(kEntrar, salida);
  std::fflush(salida);
  return p;
}

Pantalla::~Pantalla() {
  std::fputs(kSalir, salida_);
  std::fflush(salida_);
  if (con_modos_) ::tcsetattr(fd_, TCSANOW, &antes_);
}

std::size_t Pantalla::ancho() const {
  winsize w{};
  if (::ioctl(fd_, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
  return 80;
}

void Pantalla::dibujar(const std::vector<std::string>& lineas) {
  // One write per frame: home, each line then erase to its end, erase below the last one.
  winsize w{};
  const std::size_t filas = ::ioctl(fd_, TIOCGWINSZ, &w) == 0 && w.ws_row > 0 ? w.ws_row : 24;
  std::string marco = "\x1b[H";
  for (std::size_t i = 0; i < lineas.size() && i + 1 < filas; ++i) {
    if (i == 0) marco += "\x1b[1m" + lineas[i] + "\x1b[0m";
    else marco += lineas[i];
    marco += "\x1b[K\r\n";
  }
  marco += "\x1b[J";
  std::fwrite(marco.data(), 1, marco.size(), salida_);
  std::fflush(salida_);
}

}  // namespace control
