// Settings of one recording run, built by the command line and owned by the engine,
// which never changes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace motor {

inline constexpr std::uint64_t kHuerfanaPorOmisionS = 600;

struct Opciones {
  bool simulada = false;                 // "--fuente simulada": both sources simulated
  double ppm = 0.0;                      // clock error of the simulated sources
  std::filesystem::path carpeta;         // the recording folder
  std::string secreto;                   // shared secret of the control channel; never logged
  std::vector<std::string> relanzar;     // program and arguments that relaunch the shell
  std::optional<std::string> reunion;    // absent whenever "--reanudar" was given
  std::optional<std::string> entrada;    // input device identifier
  std::optional<std::string> salida;     // output device identifier ("predeterminada": default)
  std::optional<std::uint32_t> excluir_pid;
  std::chrono::seconds huerfana_tras{kHuerfanaPorOmisionS};
  bool parte_nueva = false;
  bool audio_del_equipo = false;
  bool micro_silenciado = false;
};

}  // namespace motor
