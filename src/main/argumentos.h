// Reading of the arguments after the command word into the values every command may use.
// Pure: no output, no exit, so every rule can be tested as a table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "comun/version.h"

namespace principal {

using comun::kVersion;

// Everything the options may set; each command takes what it needs.
struct Argumentos {
  std::optional<std::string> carpeta;
  std::optional<std::string> reunion;
  std::optional<std::string> entrada;
  std::optional<std::string> salida;
  std::optional<std::string> fuente;
  bool reanudar = false;
  bool parte_nueva = false;
  bool audio_del_equipo = false;
  bool micro_silenciado = false;
  std::optional<std::uint32_t> excluir_pid;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> huerfana_tras_s;
  std::uint64_t ms = 0;
  double ppm = 0.0;
  std::vector<std::string> relanzar;
};

// Reads the options (the arguments after the command word) left to right; the first error
// met is returned as the message for `uso`.
std::expected<Argumentos, std::string> leer_opciones(std::span<const std::string> opciones);

// A double in decimal or exponent form with an optional sign, the whole text used, finite.
std::optional<double> leer_decimal(std::string_view texto);

}  // namespace principal
