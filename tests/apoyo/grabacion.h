// A real recording run for process tests: `kesp-captura grabar` with the simulated sources in a
// fresh folder, and the helpers to read what it left there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "apoyo/cliente.h"
#include "apoyo/proceso.h"
#include "comun/json.h"

namespace apoyo {

struct Fin {
  int estado = -1;  // exit status, -1 when killed by a signal
  int senal = 0;
};

struct Grabacion {
  CarpetaTemporal raiz;
  std::string carpeta;  // raiz/grabacion unless given
  Hijo hijo;

  // Starts "grabar --fuente simulada --reunion prueba" plus `extra` in `carpeta` (default: a fresh one).
  // `delante`, when given, is a command that runs the program given after it (e.g. a shell that
  // sets limits, then execs "$@"); the recorder keeps its process id.
  explicit Grabacion(std::vector<std::string> extra = {}, std::optional<std::string> carpeta = std::nullopt,
                     Entorno entorno = {}, std::vector<std::string> delante = {});

  Cliente conectar();  // fails the test when no connection can be made

  // Waits up to `limite` for the process to end; none when it is still running.
  std::optional<Fin> esperar(Milis limite);

  std::string registro() const;           // motor.log
  comun::Json diario() const;             // captura.json
  std::vector<std::string> trozos(int parte, bool sellados = true) const;  // sorted by index
};

// Runs "kesp-captura codigo" on samples; returns its JSON.
comun::Json leer_codigo(const std::vector<float>& muestras, const std::string& temporal);

// True when `texto` contains `parte`.
inline bool contiene(const std::string& texto, const std::string& parte) { return texto.find(parte) != std::string::npos; }

}  // namespace apoyo
