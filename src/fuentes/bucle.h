// The capture loop of one device, written once for every platform: it chooses the device, opens
// it, watches it (on every change the system announces, else every 200 ms) and opens it again
// whenever something changes or goes wrong, for as long as the source runs. Nothing that happens to a device is an error for the engine: the
// loop reports it as events and through the input's state, and keeps trying.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuentes/fuente.h"
#include "fuentes/reloj.h"
#include "fuentes/sonido.h"
#include "mezclador/entrada.h"

namespace fuentes::captura {

// The state a capture shares between the engine thread and its loop.
struct Comun {
  std::atomic<std::uint64_t> cambios{0};  // advanced by every choice, and by a new exclusion
  std::atomic<bool> parar{false};
  std::atomic<std::uint8_t> altavoces{0};  // 0 unknown, 1 loudspeakers, 2 headphones

  mutable std::mutex cerrojo;  // guards the four below; held only for a copy, a push or a swap
  std::optional<std::string> elegido;  // absent: follow the system default
  std::optional<std::int32_t> excluir;
  std::vector<Suceso> sucesos;
  std::shared_ptr<Sonido> sonido;  // the running loop's, to end its waits

  // Ends the running loop's wait, after a stop or a new choice was set.
  void avisar();
  void suceso(Suceso s);
  std::vector<Suceso> tomar_sucesos();
  std::optional<std::string> elegido_ahora() const;
  std::optional<std::int32_t> excluir_ahora() const;
};


// The loop's memory for one start of the source.
struct Memoria {
  bool avisado = false;         // a missing chosen device has been reported
  std::string ultimo_mensaje;   // the last note the loop queued itself
  std::optional<std::chrono::steady_clock::time_point> perdido;  // the last device lost
  std::uint64_t reaperturas_mudas = 0;  // reopened in this outage without delivering anything
  // The computer audio's capture that stays silent while others play:
  std::uint64_t reconstrucciones = 0;                 // rebuilt for silence since it last sounded
  std::optional<Reloj::Instante> ultimo_sin_sonido;   // the last "sistemaSinSonido"
  bool permiso_dicho = false;                         // the missing-permission notice was given
  bool sono_alguna_vez = false;                       // some capture of this run delivered sound
};

// The role's name in messages: "micrófono" or "audio del equipo".
std::string_view papel(bool equipo);

// The chosen device when it can be captured. Otherwise, once until it is found again, an
// `Aviso` (`palabra`) and a note; absent.
std::optional<std::string> elegido(Comun& comun, Sonido& sonido, Sentido sentido, std::string_view palabra,
                                   bool& avisado);

// The device's name, or "dispositivo {id}" when it cannot be read.
std::string nombre(Sonido& sonido, Sentido sentido, const std::string& id);

// The thread body of a capture: runs until `comun.parar`.
void bucle(bool equipo, const std::shared_ptr<mezclador::Entrada>& entrada, Comun& comun, Sonido& sonido,
           Reloj& reloj = reloj_real());

}  // namespace fuentes::captura
