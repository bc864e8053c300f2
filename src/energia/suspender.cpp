#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

#include "energia/so.h"

extern char** environ;

namespace energia::so {
namespace {

// Runs "kill {senal} {pid}" found on PATH, streams inherited, and waits for it.
comun::Resultado<void> kill(const char* senal, std::uint32_t pid) {
  std::string programa = "kill";
  std::string numero = std::to_string(pid);
  std::string opcion = senal;
  char* argv[] = {programa.data(), opcion.data(), numero.data(), nullptr};
  pid_t hijo = 0;
  if (const int e = posix_spawnp(&hijo, "kill", nullptr, nullptr, argv, environ); e != 0)
    return comun::fallo(comun::Error::del_sistema(e));
  int estado = 0;
  while (waitpid(hijo, &estado, 0) < 0) {
    if (errno != EINTR) return comun::fallo(comun::Error::del_sistema(errno));
  }
  return {};
}

}  // namespace

bool pid_suspendible(std::uint32_t pid) { return pid != 0 && pid < (1u << 31); }

comun::Resultado<void> suspender(std::uint32_t pid, std::uint64_t ms) {
  if (!pid_suspendible(pid))
    return comun::fallo(comun::Error::texto("--pid " + std::to_string(pid) + " no es un proceso que se pueda suspender"));
  if (auto r = kill("-STOP", pid); !r) return r;
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return kill("-CONT", pid);
}

}  // namespace energia::so
