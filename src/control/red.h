// The few socket operations of the control channel, every descriptor close-on-exec (a shell
// relaunched by the recorder must inherit none) and no write ever raising SIGPIPE.
// The platform halves (red-linux.cpp, red-macos.cpp) differ only in how they get there.
#pragma once

#include <cstdint>
#include <string_view>

#include "comun/error.h"
#include "comun/fd.h"

namespace control::red {

// A TCP socket listening on 127.0.0.1 only, on a port the system picks: address reuse, backlog 128.
comun::Resultado<comun::Fd> escuchar_en_bucle_local();

// The local port a socket is bound to.
comun::Resultado<std::uint16_t> puerto_de(int socket);

// The next incoming connection (one attempt; EINTR comes back as an error like any other).
comun::Resultado<comun::Fd> aceptar(int escucha);

// A connection to 127.0.0.1 at `puerto`.
comun::Resultado<comun::Fd> conectar_bucle_local(std::uint16_t puerto);

// A second handle of the same socket.
comun::Resultado<comun::Fd> duplicar(int socket);

// Writes all of `bytes`: partial writes go on with the rest, EINTR is retried; a write that
// fails or transfers nothing is an error.
comun::Resultado<void> enviar_todo(int socket, std::string_view bytes);

// Platform half: a close-on-exec TCP/IPv4 socket that never raises SIGPIPE.
comun::Resultado<comun::Fd> socket_tcp();
// Platform half: accept(2) giving a close-on-exec socket that never raises SIGPIPE.
comun::Resultado<comun::Fd> aceptar_sin_herencia(int escucha);
// Platform half: flags for send(2) so that a closed peer is an error, not a signal.
int banderas_de_envio();

}  // namespace control::red
