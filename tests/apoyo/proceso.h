// Running the real program (or any other) from a test: arguments, environment, captured
// standard output and error, exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <utility>
#include <optional>
#include <string>
#include <vector>

namespace apoyo {

inline const std::string kPrograma = KESP_BINARIO;

struct Salida {
  int estado = -1;     // exit status, or -1 when killed by a signal
  int senal = 0;       // the signal that ended it, if any
  std::string salida;  // standard output
  std::string error;   // standard error
};

struct Entorno {
  // Variables set (or, with nullopt, removed) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> cambios;
};

// Runs `argv` (argv[0] searched on PATH when it has no slash) and waits for it.
Salida ejecutar(const std::vector<std::string>& argv, const Entorno& entorno = {});

// Runs the program with these arguments.
Salida kesp(const std::vector<std::string>& argumentos, const Entorno& entorno = {});

// A child left running; killed and reaped when the handle goes.
struct Hijo {
  pid_t pid = -1;
  Hijo() = default;
  explicit Hijo(pid_t p) : pid(p) {}
  Hijo(Hijo&& o) noexcept : pid(o.pid) { o.pid = -1; }
  Hijo& operator=(Hijo&& o) noexcept {
    std::swap(pid, o.pid);
    return *this;
  }
  ~Hijo();
  // Waits for the child; the status as waitpid gives it.
  int esperar();
};

Hijo lanzar(const std::vector<std::string>& argv, const Entorno& entorno = {});
// The same with standard output and error appended to the file `registro`.
Hijo lanzar(const std::vector<std::string>& argv, const Entorno& entorno, const std::string& registro);

// A fresh folder under the system's temporary folder, removed with everything in it.
struct CarpetaTemporal {
  std::string ruta;
  CarpetaTemporal();
  ~CarpetaTemporal();
  CarpetaTemporal(const CarpetaTemporal&) = delete;
  CarpetaTemporal& operator=(const CarpetaTemporal&) = delete;
};

// One character of /proc/{pid}/stat: R, S, T, Z...
char estado_de(pid_t pid);

std::string leer_archivo(const std::string& ruta);
// The names in a folder, sorted; none when it cannot be read.
std::vector<std::string> nombres(const std::string& carpeta);
void escribir_archivo(const std::string& ruta, const std::string& contenido);

}  // namespace apoyo
