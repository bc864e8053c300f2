#include "motor/relanzar.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "comun/hilo.h"

extern char** environ;

namespace motor {

bool relanzar(const std::vector<std::string>& orden) {
  if (orden.empty()) return false;
  std::vector<std::string> copia = orden;
  std::vector<char*> argv;
  for (auto& a : copia) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;

  std::thread([pid] {
    comun::nombrar_hilo("relanzada");
    int estado = 0;
    while (waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace motor
