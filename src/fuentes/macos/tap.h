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

 private:
  Agregado(AudioObjectID tap, OSStatus (*destruir)(AudioObjectID)) : tap_(tap), destruir_(destruir) {}
  AudioObjectID tap_;
  OSStatus (*destruir_)(AudioObjectID);
  AudioObjectID dispositivo_ = 0;
};

}  // namespace fuentes::macos
