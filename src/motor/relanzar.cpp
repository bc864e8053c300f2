#include "motor/relanzar.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include "comun/hilo.h"
#include "comun/lanzar.h"

extern char** environ;

namespace motor {
namespace {

// Relaunched shells whose reaper thread could not start. Engine thread only.
std::vector<pid_t>& pendientes() {
  static std::vector<pid_t> v;
  return v;
}

void recoger_pendientes() {
  std::erase_if(pendientes(), [](pid_t pid) {
    int estado = 0;
    return waitpid(pid, &estado, WNOHANG) != 0;  // reaped, or not ours to wait for any more
  });
}

}  // namespace

bool relanzar(const std::vector<std::string>& orden) {
  if (orden.empty()) return false;
  std::vector<std::string> copia = orden;
  std::vector<char*> argv;
  for (auto& a : copia) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The shell starts with SIGPIPE at its default action: an ignored signal would survive the exec,
  // and ignoring it is this process's own choice.
  posix_spawnattr_t atributos;
  if (posix_spawnattr_init(&atributos) != 0) return false;
  sigset_t por_omision;
  sigemptyset(&por_omision);
  sigaddset(&por_omision, SIGPIPE);
  posix_spawnattr_setsigdefault(&atributos, &por_omision);
  posix_spawn_file_actions_t acciones;
  if (posix_spawn_file_actions_init(&acciones) != 0) {
    posix_spawnattr_destroy(&atributos);
    return false;
  }
  short banderas = POSIX_SPAWN_SETSIGDEF;
  int e = comun::solo_lo_estandar(banderas, acciones);
  if (e == 0) e = posix_spawnattr_setflags(&atributos, banderas);
  pid_t pid = -1;
  if (e == 0) e = posix_spawnp(&pid, argv[0], &acciones, &atributos, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  if (e != 0) return false;

  recoger_pendientes();
  try {
    std::thread([pid] {
      comun::nombrar_hilo("relanzada");
      int estado = 0;
      while (waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The shell did start; without a thread to wait for it, it is reaped at the next relaunch.
    pendientes().push_back(pid);
  }
  return true;
}

}  // namespace motor
