// The computer audio's capture on macOS: a process tap, which mirrors what processes send to the
// output, inside a private aggregate device whose clock is the real output. Taps exist from
// macOS 14.2 on; their functions are found at run time, so one executable runs on older systems.
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <objc/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuentes/linaje.h"

namespace fuentes::macos {

struct FuncionesDeTap {
  OSStatus (*crear)(id descripcion, AudioObjectID* tap) = nullptr;
  OSStatus (*destruir)(AudioObjectID tap) = nullptr;
  Class descripcion = nullptr;  // CATapDescription
};

// Both tap functions and the description class; absent when this macOS lacks any of them.
std::optional<FuncionesDeTap> funciones_de_tap();

// The CoreAudio process objects whose process, or one of its 15 nearest ancestors, is the
// recorder or `excluir`, in the system's order. A failed list excludes nothing.
std::vector<AudioObjectID> procesos_excluidos(std::optional<std::int32_t> excluir,
                                              const PadreDe& padre_de = padre);

// A tap and the aggregate device that holds it. Going away destroys the aggregate, then the tap.
class Agregado {
 public:
  // `uid_salida`: the output whose clock drives it; `solo_la_salida`: tap that output's stream 0
  // instead of everything the computer plays.
  static std::expected<std::unique_ptr<Agregado>, std::string> crear(const FuncionesDeTap& f,
                                                                     const std::string& uid_salida,
                                                                     bool solo_la_salida,
                                                                     std::optional<std::int32_t> excluir);
  ~Agregado();
  Agregado(const Agregado&) = delete;
  Agregado& operator=(const Agregado&) = delete;

  AudioObjectID dispositivo() const { return dispositivo_; }
  AudioObjectID tap() const { return tap_; }

  // The tap's own stream format (stereo float at the output's rate), or why it cannot be read.
  // The aggregate's input scope describes its first stream, which is the output device's own
  // input when it has one (a headset's microphone), not the tap's.
  std::expected<double, std::string> frecuencia() const;
  // Index of the tap's stream among the aggregate's input streams: the output device's input
  // streams come first, the tap's last.
  std::optional<std::uint32_t> flujo_del_tap() const;

  // Leaves out every process that belongs to the recorder or to `excluir` now, changing the tap's
  // description in place when one appeared or went since (a helper of the excluded application
  // that starts playing later). False when the system refuses: the tap must be made again.
  bool seguir_exclusion(std::optional<std::int32_t> excluir);
  // Some process the tap takes plays now. With "tapautostart" the aggregate delivers nothing
  // until one does.
  bool suena_algo() const;

 private:
  Agregado(AudioObjectID tap, OSStatus (*destruir)(AudioObjectID), std::vector<AudioObjectID> excluidos)
      : tap_(tap), destruir_(destruir), excluidos_(std::move(excluidos)) {}
  AudioObjectID tap_;
  OSStatus (*destruir_)(AudioObjectID);
  std::vector<AudioObjectID> excluidos_;  // process objects the tap leaves out now
  AudioObjectID dispositivo_ = 0;
};

}  // namespace fuentes::macos
