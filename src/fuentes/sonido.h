// The platform's sound system, as small as the capture loop needs it: devices and defaults,
// opening a capture with a callback, whether it still lives, rates, the output's active port,
// the processes that play. Implementations report what the system says and decide nothing: the
// capture loop alone decides what an event means. Every call comes from the loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuentes/contexto.h"
#include "fuentes/dispositivo.h"

namespace fuentes::captura {

enum class Sentido { Entrada, Salida };

// Why the sound system cannot be used right now. A permanent failure is retried every 2 s, a
// transient one every 500 ms; `texto` goes into the log after the source's role.
struct FalloDelSistema {
  std::string texto;
  bool permanente = false;
  bool operator==(const FalloDelSistema&) const = default;
};

// A capture running on the platform's audio thread, calling `al_llegar` with its context.
// Destroying it stops the callbacks before it returns.
class Captacion {
 public:
  virtual ~Captacion() = default;
  // False once the stream or its device is gone.
  virtual bool viva() const = 0;
  // Why it must be opened again although it lives (what it has to leave out now needs another
  // way of capturing); absent while it is fine as it is.
  virtual std::optional<std::string> rehacer() const { return std::nullopt; }
  // The capture delivers at the device's own rate, so a new rate of the device means it must be
  // opened again. False where the system converts to the rate the capture asked for.
  virtual bool a_la_frecuencia_del_aparato() const { return true; }
  // True while it delivers nothing because nothing it records plays yet (a capture that the
  // system starts only with the first sound): not a silent device.
  virtual bool en_espera() const { return false; }
};

class Sonido {
 public:
  virtual ~Sonido() = default;

  // Absent when the sound system can be used for this role (`equipo`: the computer's audio).
  virtual std::optional<FalloDelSistema> sistema(bool equipo) = 0;
  // Devices of one direction in the system's order, the default marked. Monitors of outputs
  // are not inputs.
  virtual std::vector<Dispositivo> dispositivos(Sentido s) = 0;
  // The system's default device of that direction; absent when there is none.
  virtual std::optional<std::string> predeterminado(Sentido s) = 0;
  // A device with this id exists now and can be captured in that direction.
  virtual bool existe(Sentido s, const std::string& id) = 0;
  // Its name as the system shows it; absent when unreadable.
  virtual std::optional<std::string> nombre(Sentido s, const std::string& id) = 0;
  // The rate a capture of the device runs at, or why it cannot be read: "sin formato (…)",
  // "formato que no se sabe leer (…)".
  virtual std::expected<double, std::string> formato(Sentido s, const std::string& id) = 0;
  // Whether the output plays through loudspeakers (true) or headphones (false); absent when
  // unknown.
  virtual std::optional<bool> altavoces(const std::string& salida) = 0;
  // Starts capturing the device (an output: what it plays) at `frecuencia`, delivering into
  // `contexto`, which must outlive the capture. `elegido`: the user chose the device (else it is
  // the default the capture follows); `excluir`: a process to leave out.
  virtual std::expected<std::unique_ptr<Captacion>, std::string> abrir(Sentido s, const std::string& id,
                                                                        bool elegido, double frecuencia,
                                                                        std::optional<std::int32_t> excluir,
                                                                        Contexto& contexto) = 0;
  // Process ids of the applications playing into the output right now (0 for one whose id
  // cannot be read), leaving out paused streams and those of excluded processes where the
  // system can tell; empty when that cannot be known.
  virtual std::vector<std::int32_t> que_suena(const std::string& salida) = 0;
  // Whether recording what the computer plays needs a permission the user may not have given.
  virtual bool hay_permiso_de_audio_del_equipo() const = 0;
  // Whether a broken capture of what the computer plays delivers zeros instead of failing (a tap
  // without permission does): only then is silence while others play a fault of the capture.
  virtual bool silencio_es_fallo() const { return true; }
  // Announcements: a count that moves whenever the system says that a device, a default or the
  // system itself changed, so that a waiting loop acts at once. False: the system says nothing,
  // and the loop sleeps on its clock.
  virtual bool anuncia() const { return false; }
  virtual std::uint64_t anuncios() { return 0; }
  // Sleeps up to `d`, less when the count moves away from `visto` (or has already).
  virtual void esperar_anuncio(std::uint64_t /*visto*/, std::chrono::milliseconds /*d*/) {}
  // Moves the count from any thread: a stop or a new choice ends a loop's wait at once.
  virtual void despertar() {}
  // Limits of the capture met since the last call, each said once per run (a stream that
  // cannot be excluded, say), for the log.
  virtual std::vector<std::string> limites() { return {}; }
};

// This machine's sound system (the platform's half). Connects lazily: creating it never fails.
// `hilo` names the threads the platform may start for it.
std::unique_ptr<Sonido> sonido_del_sistema(std::string_view hilo = "sonido");

}  // namespace fuentes::captura
