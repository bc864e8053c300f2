/*
 * Builds the loopback connections of the control channel on the platform halves, which supply the
 * sockets and the send flags. A server calls escuchar_en_bucle_local, learns its port with
 * puerto_de and then takes connections with aceptar; a client goes straight to
 * conectar_bucle_local. Descriptors travel as comun::Fd inside the result, so an early return on
 * error drops the socket with it.
 */
#include "control/red.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace control::red {

namespace {
// Port and address go in network byte order. Port 0 asks bind for a free port.
sockaddr_in bucle_local(std::uint16_t puerto) {
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(puerto);
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return dir;
}
}  // namespace

comun::Resultado<comun::Fd> escuchar_en_bucle_local() {
  auto s = socket_tcp();
  if (!s) return s;
  const int si = 1;
  // Must come before bind, which is where address reuse is taken into account.
  if (::setsockopt(s->get(), SOL_SOCKET, SO_REUSEADDR, &si, sizeof si) != 0)
    return comun::fallo(comun::Error::del_sistema(errno, "setsockopt"));
  const sockaddr_in dir = bucle_local(0);
  if (::bind(s->get(), reinterpret_cast<const sockaddr*>(&dir), sizeof dir) != 0)
    return comun::fallo(comun::Error::del_sistema(errno, "bind"));
  if (::listen(s->get(), 128) != 0) return comun::fallo(comun::Error::del_sistema(errno, "listen"));
  return s;
}

// After a bind to port 0 this is how the chosen port is learnt; ntohs brings it back to host
// order.
comun::Resultado<std::uint16_t> puerto_de(int socket) {
  sockaddr_in dir{};
  socklen_t largo = sizeof dir;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&dir), &largo) != 0)
    return comun::fallo(comun::Error::del_sistema(errno, "getsockname"));
  return ntohs(dir.sin_port);
}

comun::Resultado<comun::Fd> aceptar(int escucha) { return aceptar_sin_herencia(escucha); }

comun::Resultado<comun::Fd> conectar_bucle_local(std::uint16_t puerto) {
  auto s = socket_tcp();
  if (!s) return s;
  const sockaddr_in dir = bucle_local(puerto);
  while (::connect(s->get(), reinterpret_cast<const sockaddr*>(&dir), sizeof dir) != 0)
    if (errno != EINTR) return comun::fallo(comun::Error::del_sistema(errno, "connect"));
  return s;
}

comun::Resultado<comun::Fd> duplicar(int socket) {
  // The close-on-exec flag belongs to the descriptor, not the socket, and a plain dup would leave
  // it off the copy.
  const int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return comun::fallo(comun::Error::del_sistema(errno, "dup"));
  return comun::Fd(fd);
}

comun::Resultado<void> enviar_todo(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // If 10 bytes are offered and 4 taken, the next turn sends the remaining 6. An empty text
    // succeeds without any send.
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), banderas_de_envio());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return comun::fallo(comun::Error::del_sistema(errno, "send"));
    // Without this, a send that takes nothing would repeat forever.
    if (n == 0) return comun::fallo(comun::Error::texto("send: nada escrito"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace control::red
