#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "comun/lanzar.h"
#include "energia/esperar_senal.h"
#include "energia/so.h"

extern char** environ;

namespace energia::so {
namespace {

// Runs "kill {senal} {pid}" found on PATH, streams inherited, and waits for it. The child gets
// the signal mask the process had before `suspender` blocked anything.
comun::Resultado<void> kill(const char* senal, std::uint32_t pid, const sigset_t& mascara) {
  std::string programa = "kill";
  std::string numero = std::to_string(pid);
  std::string opcion = senal;
  char* argv[] = {programa.data(), opcion.data(), numero.data(), nullptr};
  posix_spawnattr_t atributos;
  if (const int e = posix_spawnattr_init(&atributos); e != 0) return comun::fallo(comun::Error::del_sistema(e));
  posix_spawnattr_setsigmask(&atributos, &mascara);
  posix_spawn_file_actions_t acciones;
  if (const int e = posix_spawn_file_actions_init(&acciones); e != 0) {
    posix_spawnattr_destroy(&atributos);
    return comun::fallo(comun::Error::del_sistema(e));
  }
  short banderas = POSIX_SPAWN_SETSIGMASK;
  int e = comun::solo_lo_estandar(banderas, acciones);
  if (e == 0) e = posix_spawnattr_setflags(&atributos, banderas);
  pid_t hijo = 0;
  if (e == 0) e = posix_spawnp(&hijo, "kill", &acciones, &atributos, argv, environ);
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  if (e != 0) return comun::fallo(comun::Error::del_sistema(e));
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
  // Stopping itself, nothing would ever let it continue.
  if (pid == static_cast<std::uint32_t>(::getpid()))
    return comun::fallo(comun::Error::texto("--pid " + std::to_string(pid) + " es este mismo proceso"));

  // An interrupt or a termination during the wait must not leave the target stopped for ever:
  // those signals are held back, end the wait early, and take effect once the target continues.
  sigset_t senales, antes;
  sigemptyset(&senales);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&senales, s);
  pthread_sigmask(SIG_BLOCK, &senales, &antes);
  auto r = kill("-STOP", pid, antes);
  int recibida = 0;
  if (r) {
    if (ms > 0) recibida = esperar_senal(ms, senales);
    r = kill("-CONT", pid, antes);
    if (!r) ::kill(static_cast<pid_t>(pid), SIGCONT);  // continued all the same; the error is still reported
  }
  pthread_sigmask(SIG_SETMASK, &antes, nullptr);
  if (recibida != 0) {
    ::signal(recibida, SIG_DFL);
    ::raise(recibida);
  }
  return r;
}

}  // namespace energia::so
