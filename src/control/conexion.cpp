#include "control/conexion.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "comun/hilo.h"
#include "comun/json.h"
#include "control/cupo.h"
#include "control/lineas.h"
#include "control/peticion.h"
#include "control/red.h"
#include "control/saludo.h"

namespace control {

namespace {

// A peer that reads nothing for this long while our sends wait is gone for our purposes: its
// writer stops instead of holding its place (a thread, three descriptors) for ever.
constexpr int kEsperaEscrituraS = 10;

void plazo_de_lectura(int socket, std::chrono::seconds plazo) {
  const timeval t{static_cast<time_t>(plazo.count()), 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);  // best effort
}

void plazo_de_escritura(int socket) {
  const timeval t{kEsperaEscrituraS, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);  // best effort
}

// Until the first bytes of the hello can be read, or `hasta`.
bool esperar_bytes(int socket, std::chrono::steady_clock::time_point hasta) {
  for (;;) {
    const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(hasta - std::chrono::steady_clock::now());
    if (queda.count() <= 0) return false;
    pollfd p{socket, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(queda.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Thread "canal-{n}-salida": sends the queued lines until the queue ends or a write fails (a
// peer that has read nothing for `kEsperaEscrituraS` included); a failure ends the whole
// connection, so its reader lets go too.
void escribir(comun::Fd socket, ReceptorCola cola, std::uint64_t numero,
              std::shared_ptr<Plaza> /*held until the writer ends*/) {
  comun::nombrar_hilo(fmt::format("canal-{}-salida", numero));
  while (LineaCompartida linea = cola.tomar()) {
    if (!red::enviar_todo(socket.get(), *linea)) {
      ::shutdown(socket.get(), SHUT_RDWR);
      return;
    }
  }
  ::shutdown(socket.get(), SHUT_WR);
}

void quitar(Conexiones& conexiones, std::uint64_t numero) {
  std::vector<Conexion> quitadas;  // closed after the lock is released
  std::lock_guard lock(conexiones.mutex);
  auto& l = conexiones.lista;
  for (auto it = l.begin(); it != l.end();) {
    if (it->numero == numero) {
      quitadas.push_back(std::move(*it));
      it = l.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void Conexiones::admitir(Conexion c) {
  std::vector<LineaCompartida> previas;  // freed after the lock is released
  std::lock_guard lock(mutex);
  previas.swap(de_arranque);
  // Fewer than a queue holds (the channel caps them), so none is refused.
  for (const auto& l : previas) c.cola.ofrecer(l);
  lista.push_back(std::move(c));
}

void atender(comun::Fd socket, std::uint64_t numero, std::shared_ptr<Plaza> plaza,
             std::shared_ptr<Conexiones> conexiones, std::shared_ptr<const std::string> secreto,
             Remitente motor) {
  comun::nombrar_hilo(fmt::format("canal-{}", numero));
  // Whatever way the hello ends, the place leaves the hello list before the socket is closed.
  struct AlTerminarElSaludo {
    Plaza& plaza;
    ~AlTerminarElSaludo() { plaza.saludada(); }
  } al_terminar{*plaza};
  const int si = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);  // best effort
  plazo_de_lectura(socket.get(), kEsperaSaludo);

  // `kEsperaSaludo` per read and for the whole first line: a client trickling a byte at a time
  // cannot keep an unauthenticated connection (and its thread) alive either.
  const auto hasta = std::chrono::steady_clock::now() + kEsperaSaludo;
  if (!esperar_bytes(socket.get(), hasta)) return;  // silent
  plaza->oida();
  LectorDeLineas lector(socket.get());
  lector.limitar(hasta);
  std::string linea;
  if (lector.leer(linea) != Lectura::Linea) return;  // too slow, or not UTF-8
  const bool admitida = secreto_coincide(secreto_ofrecido(linea), *secreto);
  secreto.reset();  // this thread has no further use for it
  plaza->saludada();
  if (!admitida) {
    ::shutdown(socket.get(), SHUT_RDWR);
    return;
  }
  // The duplicates are made only now: until its hello succeeds a connection holds one descriptor.
  auto para_escribir = red::duplicar(socket.get());
  auto para_la_lista = red::duplicar(socket.get());
  if (!para_escribir || !para_la_lista) return;
  plazo_de_lectura(socket.get(), std::chrono::seconds(0));
  plazo_de_escritura(socket.get());
  lector.limitar(std::nullopt);

  auto [emisor, receptor] = crear_cola();
  try {
    std::thread(escribir, std::move(*para_escribir), std::move(receptor), numero, plaza).detach();
  } catch (const std::system_error&) {
    // No writer: the first line offered finds the queue closed and removes the connection.
  }
  conexiones->admitir(Conexion{numero, std::move(emisor), std::move(*para_la_lista)});
  motor.enviar(Conectada{numero});

  bool adios = false;
  Cupo cupo;
  while (lector.leer(linea) == Lectura::Linea) {
    Peticion p = interpretar(numero, linea);
    if (p.tipo == Peticion::Tipo::Adios) {
      adios = true;
      break;
    }
    if (p.tipo != Peticion::Tipo::Orden) continue;
    p.orden.ficha = cupo.tomar();  // a client sending faster than the engine serves waits here
    motor.enviar(std::move(p.orden));
  }
  quitar(*conexiones, numero);
  motor.enviar(Desconectada{numero, adios});
}

}  // namespace control
