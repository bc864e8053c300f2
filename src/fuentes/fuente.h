// The one interface through which the engine reaches an audio source (a device capture or the
// simulated source), and the events a source reports. Every source owns one thread while it is
// started; its samples go into its mixer input, which the engine reads through a channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "comun/error.h"
#include "mezclador/entrada.h"

namespace fuentes {

// A condition the shell must hear of; `tipo` is one fixed word: "entrada", "salida",
// "sistemaSinSonido", "permisoAudioDelEquipo".
struct Aviso {
  std::string tipo;
  bool operator==(const Aviso&) const = default;
};

// A line for the run log, written unchanged.
struct Nota {
  std::string texto;
  bool operator==(const Nota&) const = default;
};

using Suceso = std::variant<Aviso, Nota>;

// All operations are called from the engine thread. `arrancar` and `parar` need the source to
// themselves; the others may run while the source's thread runs. Destroying a source stops it
// as `parar` does.
class Fuente {
 public:
  virtual ~Fuente() = default;

  // Starts the source's thread; success at once when it runs already. The error carries the
  // system's message when the thread cannot be created.
  virtual comun::Resultado<void> arrancar() = 0;
  // Sets the stop flag, waits for the thread, and sets the input's state to 0. Harmless when
  // stopped.
  virtual void parar() = 0;
  // The input created with the source, never replaced.
  virtual std::shared_ptr<mezclador::Entrada> entrada() const = 0;
  // Simulated faults: stop delivering for `ms`; deliver `ms` late, once. Captures ignore them.
  virtual void cortar(std::uint64_t ms) = 0;
  virtual void retrasar(std::uint64_t ms) = 0;
  // The device to capture; absent or "predeterminada" follows the system default.
  virtual void elegir(std::optional<std::string> id) = 0;
  // The process to leave out of the computer-audio capture.
  virtual void excluir(std::int32_t pid) = 0;
  // Whether the computer plays through its built-in loudspeakers; absent when unknown.
  virtual std::optional<bool> altavoces() const = 0;
  // Every event queued since the last call, oldest first.
  virtual std::vector<Suceso> sucesos() = 0;
};

}  // namespace fuentes
