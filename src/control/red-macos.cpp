#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "control/red.h"

namespace control::red {

namespace {
// Darwin has no SOCK_CLOEXEC or MSG_NOSIGNAL: both are set on the socket itself.
comun::Resultado<comun::Fd> preparar(comun::Fd s) {
  const int si = 1;
  if (::fcntl(s.get(), F_SETFD, FD_CLOEXEC) != 0 ||
      ::setsockopt(s.get(), SOL_SOCKET, SO_NOSIGPIPE, &si, sizeof si) != 0)
    return comun::fallo(comun::Error::del_sistema(errno, "fcntl"));
  return s;
}
}  // namespace

comun::Resultado<comun::Fd> socket_tcp() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return comun::fallo(comun::Error::del_sistema(errno, "socket"));
  return preparar(comun::Fd(fd));
}

comun::Resultado<comun::Fd> aceptar_sin_herencia(int escucha) {
  // Darwin has no accept4: between accept and FD_CLOEXEC a process spawned by another thread
  // could inherit the socket; the relaunch closes that window with POSIX_SPAWN_CLOEXEC_DEFAULT.
  const int fd = ::accept(escucha, nullptr, nullptr);
  if (fd < 0) return comun::fallo(comun::Error::del_sistema(errno, "accept"));
  return preparar(comun::Fd(fd));
}

int banderas_de_envio() { return 0; }

}  // namespace control::red
