// kesp-captura: records a meeting, or answers one of its one-shot commands.
#include <csignal>
#include <string>
#include <vector>

#include "comun/descriptores.h"
#include "main/despacho.h"

int main(int argc, char** argv) {
  // A peer that goes away must surface as an error on its socket, never as a dead process.
  std::signal(SIGPIPE, SIG_IGN);
  // Connections to the control channel must never leave a recording without a descriptor.
  comun::subir_limite_de_descriptores();
  std::vector<std::string> argumentos(argv + (argc > 0 ? 1 : 0), argv + argc);
  return principal::despachar(argumentos);
}
