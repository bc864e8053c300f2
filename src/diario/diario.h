// The journal "captura.json": where a recording stands (part, chunk, sealed frames, gaps, device
// choices, flags). Besides the audio it is the only state that survives a crash. It is always
// saved whole and replaced atomically, so a reader sees the old or the new content, never a mix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/error.h"

namespace diario {

inline constexpr std::string_view kNombre = "captura.json";

// Written as the English words of the file.
enum class Estado : std::uint8_t { Recording = 0, Paused = 1, Sealed = 2 };

// One gap in the audio.
struct Hueco {
  std::string id;  // `ids::uuid`
  std::uint64_t posicion_ms = 0;
  std::uint64_t duracion_ms = 0;
  std::string motivo;

  bool operator==(const Hueco&) const = default;
};

// Fields in the order of the file's keys.
struct Diario {
  std::uint32_t version = 1;
  std::string meeting_id;
  Estado estado = Estado::Recording;
  std::uint32_t parte = 1;
  std::uint32_t indice = 0;  // chunks already sealed in this part = index of the next one
  std::uint64_t tramas_de_la_parte = 0;
  std::uint64_t tramas = 0;  // sealed frames of the whole recording
  std::uint64_t inicio_ms = 0;
  std::uint64_t ultima_senal_ms = 0;
  bool audio_del_equipo = false;
  std::optional<std::string> entrada_id;
  std::vector<Hueco> huecos;
  bool huerfana = false;
  std::optional<std::string> salida_id;  // absent: the system's default output
  bool micro_silenciado = false;

  bool operator==(const Diario&) const = default;

  // Replaces carpeta/"captura.json" atomically and durably with `texto()`. The record is unchanged.
  comun::Resultado<void> guardar(const std::filesystem::path& carpeta) const;

  // Reads carpeta/"captura.json". Missing: ENOENT with "sin captura.json"; damaged: a general
  // error (code 0) with the line and column of the fault.
  static comun::Resultado<Diario> cargar(const std::filesystem::path& carpeta);

  // The file's exact bytes: pretty JSON, two-space indentation, no final newline.
  std::string texto() const;

  // Parses the file's bytes by the journal's reading rules.
  static comun::Resultado<Diario> leer(std::string_view bytes);
};

std::string_view nombre_de(Estado e);

}  // namespace diario
