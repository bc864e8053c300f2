// What a recording folder holds, read for a picture of it: the journal, every part and chunk on
// disk with its whole-cluster audio, and notes on whatever a crash left behind. Reads only: it
// takes no lock and writes nothing, so it may look at a folder that is being recorded into.
//
// The folder may be hostile (planted or damaged files, absurd names and times): the reading
// never follows a link, never waits on a pipe, and keeps to a small fixed memory whatever the
// folder holds. What lies beyond its bounds is left out with a note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "comun/error.h"
#include "diario/diario.h"

namespace dibujo {

// The last millisecond of the year 9999: a later wall-clock time or length is impossible, and
// is drawn clamped to it, with a note.
inline constexpr std::uint64_t kTiempoMaximoMs = 253402300799999;
inline constexpr std::size_t kPartesMaximas = 1000;     // many more than rotations ever make
inline constexpr std::size_t kTrozosMaximos = 20000;    // 55 hours of 10 s chunks
inline constexpr std::size_t kAvisosMaximos = 200;      // notes drawn; the rest are counted
inline constexpr std::uint64_t kDiarioMaximo = 1 << 20; // thousands of gaps

// Where a chunk file stands against the journal.
enum class EstadoTrozo : std::uint8_t {
  Sellado,        // ".webm", counted by the journal
  Abierto,        // ".part" at the journal's position: audio the journal does not count yet
  SinRenombrar,   // ".part" the journal already counts: a seal cut short before its rename
  FueraDelDiario, // beyond the journal's position: the journal is behind the files
};
std::string_view nombre_de(EstadoTrozo e);

struct Trozo {
  std::uint32_t parte = 0;
  std::uint32_t indice = 0;
  std::uint64_t capturado_en_ms = 0;  // wall clock when it was opened (from its name)
  std::string archivo;                // "p{parte}/{name}"
  std::filesystem::path ruta;         // to read its audio again for the levels
  EstadoTrozo estado = EstadoTrozo::Sellado;
  std::uint64_t bytes = 0;            // the file's length
  std::uint64_t bytes_validos = 0;    // stream header and whole clusters
  std::uint64_t tramas = 0;           // frames in the whole clusters
  std::uint64_t audio_desde_ms = 0;   // position of its first frame in the recording's audio
  std::uint64_t ms() const { return tramas * 20; }
  std::uint64_t cola_rota() const { return bytes - bytes_validos; }  // a cluster cut mid-write
};

struct Parte {
  std::uint32_t numero = 0;
  std::vector<Trozo> trozos;  // by index
};

// Whether a recorder is working on the folder right now.
enum class Actividad : std::uint8_t { Parada, EnCurso };

struct Grabacion {
  std::filesystem::path carpeta;
  std::optional<diario::Diario> diario;  // absent when missing or damaged (see `avisos`)
  std::vector<Parte> partes;             // by number
  Actividad actividad = Actividad::Parada;
  std::uint32_t pid = 0;                 // the live recorder, when `EnCurso`
  std::vector<std::string> avisos;       // crash leftovers and disagreements, one sentence each
  std::size_t avisos_de_mas = 0;         // notes beyond kAvisosMaximos, only counted

  std::uint64_t capturado_ms() const;    // audio in the files, sealed or not
  std::uint64_t sellado_ms() const;      // what the journal counts
  void avisar(std::string aviso);
};

// Reads the folder. An error (status 2 for the tool) when the folder cannot be read or holds
// neither a journal nor any chunk.
comun::Resultado<Grabacion> leer(const std::filesystem::path& carpeta);

// Peak level of the samples in dBFS, at least -120.
float dbfs(std::span<const float> muestras);

// a + b, or the largest value where that would not fit.
inline std::uint64_t sumar(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace dibujo
