// A shell stand-in for tests: finds a running recorder through "canal.json", authenticates, sends
// commands and collects replies and events.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "comun/fd.h"
#include "comun/json.h"

namespace apoyo {

using namespace std::chrono_literals;
using Milis = std::chrono::milliseconds;

inline const std::string kSecreto = "secreto-de-prueba-0123456789";

struct Linea {
  std::string texto;  // as received, without the "\n"
  comun::Json valor;
};

struct Cliente {
  comun::Fd fd;
  std::string pendiente;       // bytes read past the last whole line
  std::vector<Linea> eventos;  // every event seen so far, in order
  int siguiente_id = 1;

  // Waits up to `espera` for "canal.json" in `carpeta`, connects and says hello.
  static std::optional<Cliente> conectar(const std::string& carpeta, const std::string& secreto = kSecreto,
                                         Milis espera = 10s);

  void enviar_linea(std::string linea);  // "\n" added
  void enviar(const comun::Json& valor) { enviar_linea(comun::compacto(valor)); }

  // The next line, or none when `limite` passes or the stream ends.
  std::optional<Linea> leer(Milis limite);
  // True when the recorder closed the connection (end of stream) within `limite`.
  bool cerrado(Milis limite);

  // Reads until an event named `nombre` arrives (every event is kept in `eventos`).
  std::optional<comun::Json> esperar_evento(const std::string& nombre, Milis limite = 10s);

  // Sends {"orden": orden, "id": n, ...args} (or the "id" of `args`) and waits for its reply.
  std::optional<comun::Json> pedir(const std::string& orden, comun::Json args = comun::Json::object(),
                                   Milis limite = 10s);

  // Reads until a line whose object value satisfies `buscada` arrives.
  std::optional<comun::Json> leer_hasta(const std::function<bool(const comun::Json&)>& buscada, Milis limite);

  // Events named `nombre` seen so far.
  std::vector<comun::Json> vistos(const std::string& nombre) const;

  // Reads until an "estado" event whose source `fuente` ("microfono" or "audioDelEquipo") is in
  // `estado`; false when `limite` passes first.
  bool esperar_estado(const std::string& fuente, const std::string& estado, Milis limite);
};

}  // namespace apoyo
