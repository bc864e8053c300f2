// What other threads tell the engine: the messages of the engine inbox. Connection threads send
// the shell's commands and the comings and goings of connections; the power and termination
// watches send their notices, two of which wait for an acknowledgement, and their notes for the log.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "comun/json.h"
#include "control/acuse.h"
#include "control/cupo.h"

namespace control {

// One request line of an admitted connection (every parsed line except the farewell).
struct Orden {
  std::uint64_t conexion = 0;
  std::string orden;      // the member "orden" when the line is an object and it is a string; else ""
  comun::Json id;         // a copy of the member "id" when the line is an object that has it; else null
  comun::Json peticion;   // the whole parsed line, for the command's arguments
  Ficha ficha;            // the request's place among its connection's waiting ones
};

// A connection passed the handshake and is in the channel's list.
struct Conectada {
  std::uint64_t conexion = 0;
};

// An admitted connection ended and has left the list; `adios` when the client said goodbye.
struct Desconectada {
  std::uint64_t conexion = 0;
  bool adios = false;
};

// The system is about to sleep; the sleep waits (a little) for the acknowledgement.
struct Suspende {
  Acuse acuse;
};

// The system has woken up.
struct Despierta {};

// The process got a signal to end (or the system is shutting down); it ends after the
// acknowledgement (or a time limit).
struct Termina {
  Acuse acuse;
  int senal = 0;  // SIGINT or SIGHUP: a person at a terminal; otherwise the system's end of the session
};

// A line for the run log from the power watch (what it could or could not do): only the engine
// writes the log.
struct Nota {
  std::string texto;
};

using AvisoEnergia = std::variant<Suspende, Despierta, Termina, Nota>;

struct Energia {
  AvisoEnergia aviso;
};

using Mensaje = std::variant<Orden, Conectada, Desconectada, Energia>;

}  // namespace control
