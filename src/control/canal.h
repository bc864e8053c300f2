// The control channel of a recording run: a listener on 127.0.0.1 whose port is published in
// "canal.json" in the recording folder, the authenticated connections, and the two ways the
// engine talks to them. The engine never waits for a client: lines go to bounded per-connection
// queues, and a connection whose queue is full is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "comun/error.h"
#include "comun/json.h"
#include "control/buzon.h"
#include "control/conexion.h"

namespace control {

inline constexpr std::string_view kArchivoCanal = "canal.json";

struct Canal {
  std::shared_ptr<Conexiones> conexiones;
  std::uint16_t puerto = 0;

  // Listens on 127.0.0.1 at a free port, writes {"pid":…,"puerto":…} to carpeta/canal.json (the
  // folder is created if missing) and starts the accept thread "canal", which keeps the listener,
  // the secret and the inbox handle for the rest of the process. On failure nothing is left
  // listening. The error never mentions the secret.
  static comun::Resultado<Canal> abrir(const std::filesystem::path& carpeta, std::string secreto,
                                       Remitente motor);

  // Sends {"datos":datos,"evento":evento} to every connection.
  void emitir(std::string_view evento, comun::Json datos) const;

  // Offers `linea` (ending in "\n") to connection `destino`, or to all without one. A connection
  // whose queue is full or closed is shut down and removed. Never waits for a client.
  void enviar(std::optional<std::uint64_t> destino, std::string linea) const;

  // Start-up is over: from now on a broadcast with no connection reaches no one. Lines broadcast
  // before, with no connection, wait for the first connection admitted.
  void arrancado() const;

  // Ends every live connection (each still gets the lines already queued) and empties the list;
  // returns after a 100 ms grace for the writers. The listener and canal.json stay.
  void cerrar() const;

  // How many connections are live.
  std::size_t cuantas() const;
};

}  // namespace control
