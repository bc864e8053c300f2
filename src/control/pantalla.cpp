#include "control/pantalla.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace control {

namespace {
constexpr const char* kEntrar = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";  // alternate screen, cursor hidden
constexpr const char* kSalir = "\x1b[0m\x1b[?25h\x1b[?1049l";          // cursor shown, main screen back

// A signal that ends the process (a crash, an abort, the terminal hung up) first hands the
// terminal back: what the handler needs is kept here, where it may read it.
constexpr std::array kFatales = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT, SIGHUP};
int terminal = -1;
termios modos{};
bool con_modos = false;
std::array<struct sigaction, kFatales.size()> anteriores{};
// Its own stack: a crash by stack overflow leaves none to run on.
alignas(16) char pila[64 * 1024];

void devolver_terminal(int senal) {
  // Only async-signal-safe calls; then the signal again, now with its default action.
  if (terminal >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(terminal, kSalir, std::strlen(kSalir));
    if (con_modos) ::tcsetattr(terminal, TCSANOW, &modos);
  }
  ::raise(senal);
}

void vigilar(int fd, const termios* antes) {
  terminal = fd;
  con_modos = antes != nullptr;
  if (antes) modos = *antes;
  stack_t alterna{};
  alterna.ss_sp = pila;
  alterna.ss_size = sizeof pila;
  ::sigaltstack(&alterna, nullptr);
  struct sigaction a {};
  a.sa_handler = devolver_terminal;
  a.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&a.sa_mask);
  for (std::size_t i = 0; i < kFatales.size(); ++i) ::sigaction(kFatales[i], &a, &anteriores[i]);
}

void dejar_de_vigilar() {
  for (std::size_t i = 0; i < kFatales.size(); ++i) ::sigaction(kFatales[i], &anteriores[i], nullptr);
  terminal = -1;
}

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
  vigilar(fd, p->con_modos_ ? &p->antes_ : nullptr);
  std::fputs(kEntrar, salida);
  std::fflush(salida);
  return p;
}

Pantalla::~Pantalla() {
  dejar_de_vigilar();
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
