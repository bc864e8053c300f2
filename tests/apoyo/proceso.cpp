/*
 * Starts child processes for the tests, gathers their output and their end, and holds small file
 * helpers. Each start goes through arrancar, which prepares the environment and signals and throws
 * if the launch fails. ejecutar stays until the child's output closes and reaps it; lanzar returns
 * at once with a Hijo, whose destructor kills and reaps a child still held.
 */
#include "apoyo/proceso.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace apoyo {
namespace {

// Merged in a map, so a change replaces the inherited variable instead of adding a second one, and
// the tests' own environment is left alone. A change without a value removes the variable.
std::vector<std::string> entorno_nuevo(const Entorno& e) {
  std::map<std::string, std::string> vars;
  for (char** p = environ; *p; ++p) {
    std::string s(*p);
    // Splits at the first sign only: "A=b=c" is the variable A with the value "b=c".
    const auto igual = s.find('=');
    if (igual != std::string::npos) vars[s.substr(0, igual)] = s.substr(igual + 1);
  }
  for (const auto& [k, v] : e.cambios) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> r;
  for (const auto& [k, v] : vars) r.push_back(k + "=" + v);
  return r;
}

// The pointers lead into the strings of v, which must outlive them unchanged. The closing null
// marks the end of the list for the spawn call.
std::vector<char*> punteros(std::vector<std::string>& v) {
  std::vector<char*> r;
  for (auto& s : v) r.push_back(s.data());
  r.push_back(nullptr);
  return r;
}

pid_t arrancar(const std::vector<std::string>& argv, const Entorno& entorno,
               posix_spawn_file_actions_t* acciones) {
  auto args = argv;
  auto env = entorno_nuevo(entorno);
  auto pa = punteros(args);
  auto pe = punteros(env);
  // Children start with the usual signals at their default action and none blocked, however the
  // tests themselves were started (a background job ignores SIGINT and SIGQUIT, nohup SIGHUP).
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  sigset_t por_omision, ninguna;
  sigemptyset(&por_omision);
  for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&por_omision, s);
  sigemptyset(&ninguna);
  posix_spawnattr_setsigdefault(&atributos, &por_omision);
  posix_spawnattr_setsigmask(&atributos, &ninguna);
  // Without these flags the signal sets above would be ignored.
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // Returns the error number itself rather than setting errno, and looks the program up in PATH.
  const int e = posix_spawnp(&pid, args[0].c_str(), acciones, &atributos, pa.data(), pe.data());
  posix_spawnattr_destroy(&atributos);
  if (e != 0) throw std::runtime_error("no se pudo lanzar " + args[0]);
  return pid;
}

}  // namespace

Salida ejecutar(const std::vector<std::string>& argv, const Entorno& entorno) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of every child; the copies made by dup2 as 1
  // and 2 lose the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_adddup2(&acciones, out[1], 1);
  posix_spawn_file_actions_adddup2(&acciones, err[1], 2);
  const pid_t pid = arrancar(argv, entorno, &acciones);
  posix_spawn_file_actions_destroy(&acciones);
  // The parent must give up its write ends, or the reads below would never see the end of the
  // stream.
  close(out[1]);
  close(err[1]);

  Salida s;
  // Both pipes are served together: draining one first could leave the child stuck writing to the
  // other once it is full.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* destinos[2] = {&s.salida, &s.error};
  int abiertos = 2;
  // Ends when both streams close, not when the child exits; a grandchild that keeps them open
  // prolongs the wait.
  while (abiertos > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        destinos[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --abiertos;
      }
    }
  }
  int estado = 0;
  while (waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(estado)) s.estado = WEXITSTATUS(estado);
  if (WIFSIGNALED(estado)) s.senal = WTERMSIG(estado);
  return s;
}

Salida kesp(const std::vector<std::string>& argumentos, const Entorno& entorno) {
  std::vector<std::string> argv{kPrograma};
  argv.insert(argv.end(), argumentos.begin(), argumentos.end());
  return ejecutar(argv, entorno);
}

Hijo lanzar(const std::vector<std::string>& argv, const Entorno& entorno) {
  return Hijo(arrancar(argv, entorno, nullptr));
}

Hijo lanzar(const std::vector<std::string>& argv, const Entorno& entorno, const std::string& registro) {
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 1, registro.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open: it makes stderr a copy of the log file just placed at 1.
  posix_spawn_file_actions_adddup2(&acciones, 1, 2);
  const pid_t pid = arrancar(argv, entorno, &acciones);
  posix_spawn_file_actions_destroy(&acciones);
  return Hijo(pid);
}

Hijo::~Hijo() {
  // The test matters beyond skipping work: kill with -1 would signal every process the user may
  // signal.
  if (pid > 0) {
    kill(pid, SIGKILL);
    esperar();
  }
}

int Hijo::esperar() {
  int estado = 0;
  while (waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return estado;
}

CarpetaTemporal::CarpetaTemporal() {
  std::string plantilla = (std::filesystem::temp_directory_path() / "kesp-prueba-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place, so plantilla holds the path afterwards.
  if (!mkdtemp(plantilla.data())) throw std::runtime_error("mkdtemp");
  ruta = plantilla;
}

CarpetaTemporal::~CarpetaTemporal() {
  std::error_code ec;
  // A test may have taken away the folder's permissions, which would stop its removal. Errors go
  // to ec because a destructor must not throw.
  std::filesystem::permissions(ruta, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(ruta, ec);
}

char estado_de(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string linea;
  std::getline(f, linea);
  // The state follows the name in parentheses, and the name may itself contain spaces or
  // parentheses, so the last one counts: "42 (a) b) S 1" gives S. A process that is gone gives
  // '?'.
  const auto cierre = linea.rfind(')');
  if (cierre == std::string::npos || cierre + 2 >= linea.size()) return '?';
  return linea[cierre + 2];
}

std::vector<std::string> nombres(const std::string& carpeta) {
  std::vector<std::string> v;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list. The iterator promises no order, hence the
  // sort.
  for (const auto& e : std::filesystem::directory_iterator(carpeta, ec)) v.push_back(e.path().filename());
  std::sort(v.begin(), v.end());
  return v;
}

std::string leer_archivo(const std::string& ruta) {
  // A missing file reads as an empty string, the same as an empty one.
  std::ifstream f(ruta, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void escribir_archivo(const std::string& ruta, const std::string& contenido) {
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << contenido;
}

}  // namespace apoyo
