// The live view of a recording in a terminal (kesp-cliente --ver): what the recorder's events and
// status snapshots say, kept as a small model and laid out as lines of text. Knows nothing of
// terminals (see pantalla.h), so it is tested with plain values and a clock the test drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/json.h"

namespace control::vista {

inline constexpr std::uint64_t kPicoRetenidoMs = 1500;  // how long a peak mark stays
inline constexpr double kSueloDbfs = -60;               // the left end of a level bar
inline constexpr std::size_t kSucesos = 8;              // readable event lines kept
inline constexpr std::size_t kAjenaMaxima = 200;        // bytes kept of a line that is not JSON

// A level bar's value and its briefly held peak.
struct Nivel {
  std::optional<double> dbfs;  // none before the first "medida", or null in it
  double pico = -120;
  std::uint64_t pico_ms = 0;   // when the peak was taken
  void poner(std::optional<double> v, std::uint64_t ahora_ms);
};

struct Vista {
  std::string reunion;
  std::string estado;            // "Recording", "Paused", "Sealed"; empty until a snapshot
  std::uint32_t pid = 0;
  std::uint32_t parte = 0;
  std::uint64_t capturado_ms = 0;
  std::uint64_t sellado_ms = 0;
  std::uint64_t retenido_ms = 0;
  std::string estado_micro;      // state words of each source, as the recorder names them
  std::string estado_equipo;
  bool equipo_activo = false;
  bool silenciado = false;
  std::size_t huecos = 0;
  std::size_t trozos = 0;
  Nivel micro, equipo;
  std::optional<double> mezcla;
  std::deque<std::string> sucesos;  // newest last
  std::uint64_t ajenas = 0;         // lines that were not JSON
  std::string ultima_ajena;         // the start of the last one, escaped

  // One line from the recorder: an event or a reply (a successful reply carries a snapshot).
  void recibir(const comun::Json& linea, std::uint64_t ahora_ms);

  // A line from the recorder that is not JSON: counted, its start kept among the events.
  void ajena(std::string_view linea, std::uint64_t ahora_ms);

  // The screen, one string per line, none wider than `ancho` columns as a
  // terminal shows them (wide characters take two).
  std::vector<std::string> lineas(std::size_t ancho, std::uint64_t ahora_ms) const;

  // One line that sums up where the recording stands (for after the view closes).
  std::string resumen() const;

 private:
  void instantanea(const comun::Json& datos, std::uint64_t ahora_ms);
  void suceso(std::string texto, std::uint64_t ahora_ms);
};

// "h:mm:ss".
std::string hms(std::uint64_t ms);

// A source's state word in plain words ("sinPermiso" → "sin permiso").
std::string en_palabras(std::string_view estado);

// The bar of a level: `ancho` cells, filled from kSueloDbfs to 0 dBFS, the peak marked with "|".
std::string barra(const Nivel& n, std::size_t ancho);

}  // namespace control::vista
