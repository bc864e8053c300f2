// kesp-cliente: a command-line client of a running recorder's control channel.
// Usage: kesp-cliente CARPETA [ORDEN...] [--seguir] [--ver] [--durante S] [--espera S] [--sin-adios]
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "control/cliente.h"

namespace {
// Stays 0 until SIGINT or SIGTERM arrives, then holds the number of the latest one.
std::atomic<int> senal = 0;
void al_recibir(int s) { senal = s; }
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> argumentos(argv + 1, argv + argc);
  const auto opciones = control::cliente::leer_argumentos(argumentos);
  if (!opciones) {
    fmt::print(stderr, "kesp-cliente: {}\n{}", opciones.error().mensaje, control::cliente::kAyuda);
    return control::cliente::kUso;
  }
  if (opciones->ayuda) {
    fmt::print("{}", control::cliente::kAyuda);
    return control::cliente::kBien;
  }
  // The braces zero sa_flags, so SA_RESTART is off and a blocking call that a signal interrupts
  // can fail with EINTR instead of resuming.
  struct sigaction accion {};
  accion.sa_handler = al_recibir;
  sigemptyset(&accion.sa_mask);
  sigaction(SIGINT, &accion, nullptr);
  sigaction(SIGTERM, &accion, nullptr);
  // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // getenv returns null for an unset variable, so unset and set but empty look the same to
  // ejecutar.
  const char* secreto = std::getenv("KESPKESP_SECRETO");
  return control::cliente::ejecutar(*opciones, secreto ? secreto : "", stdout, stderr, senal);
}
