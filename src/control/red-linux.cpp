/*
 * Sets close-on-exec in the same call that creates or accepts a socket, so no process spawned by
 * another thread can slip in between. SIGPIPE is suppressed per send, so every send must pass
 * banderas_de_envio().
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "control/red.h"

namespace control::red {

comun::Resultado<comun::Fd> socket_tcp() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return comun::fallo(comun::Error::del_sistema(errno, "socket"));
  return comun::Fd(fd);
}

comun::Resultado<comun::Fd> aceptar_sin_herencia(int escucha) {
  const int fd = ::accept4(escucha, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return comun::fallo(comun::Error::del_sistema(errno, "accept"));
  return comun::Fd(fd);
}

int banderas_de_envio() { return MSG_NOSIGNAL; }

}  // namespace control::red
