// One connection of the control channel, from the handshake to its end: the reading thread
// "canal-{n}" turns request lines into inbox messages, the writer thread "canal-{n}-salida"
// drains the connection's outgoing queue to the socket.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comun/fd.h"
#include "control/aforo.h"
#include "control/buzon.h"
#include "control/cola.h"

namespace control {

// An authenticated live connection, as the channel's list keeps it. Dropping it closes the
// outgoing queue (the writer sends what is left, then ends) and this handle of the socket.
struct Conexion {
  std::uint64_t numero = 0;
  EmisorCola cola;
  comun::Fd socket;  // a duplicate handle, so any thread can shut the connection down
};

// The live connections, shared by the channel, its accept thread and every connection thread.
// Holders keep the lock only for work that never waits.
struct Conexiones {
  std::mutex mutex;
  std::vector<Conexion> lista;  // in the order the connections were admitted
  // Lines broadcast during start-up, before any connection could exist (the chunks a resumption
  // sealed, its gap): the first connection admitted gets them first, so no shell misses them.
  std::vector<LineaCompartida> de_arranque;
  bool arrancando = true;  // until the engine's loop starts

  // Admits `c`, handing it the start-up lines on its first admission (under `mutex`).
  void admitir(Conexion c);
};

// Serves an accepted socket on the calling thread until the connection ends; starts its writer.
// `plaza` is the connection's place in the channel's limits, kept until both its threads end.
void atender(comun::Fd socket, std::uint64_t numero, std::shared_ptr<Plaza> plaza,
             std::shared_ptr<Conexiones> conexiones, std::shared_ptr<const std::string> secreto,
             Remitente motor);

}  // namespace control
