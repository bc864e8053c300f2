// The writer of one recording folder: Opus packets in, WebM clusters appended durably to chunk
// files, a chunk sealed every 10 s and counted by the journal, parts on demand, and a full disk
// ridden out with a reserve file and up to 30 minutes of clusters held in memory.
//
// Crash safety rests on three rules kept here: a chunk file only grows by whole, synced
// clusters; a chunk keeps the ".part" suffix until the journal counts it; and the journal
// counts only sealed chunks. Used only on the engine's thread (and by "sellar"); no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "comun/error.h"
#include "comun/fd.h"
#include "diario/diario.h"
#include "webm/elemento.h"

namespace escritor {

inline constexpr std::uint32_t kTramasPorTrozo = 500;         // 10 s
inline constexpr std::size_t kRetenidosMaximos = 1800;        // 30 min of 1 s clusters
inline constexpr std::size_t kCapacidadCluster = 8192;        // more than 50 blocks at 48 kbit/s
inline constexpr std::size_t kBloqueReserva = 1048576;
inline constexpr int kBloquesReserva = 64;                    // 64 MiB
inline constexpr const char* kReserva = "reserva.bin";
// Above the largest chunk the writer can make: 500 frames plus a full queue of held clusters and
// one more, each frame at most a 1275-byte packet with its block and cluster framing, plus the
// stream header. Resumption reads no more than this of a chunk file.
inline constexpr std::uint64_t kLargoMaximoTrozo = std::uint64_t{128} << 20;
static_assert(kLargoMaximoTrozo > (kTramasPorTrozo + (kRetenidosMaximos + 1) * 50) * (1275 + 16) +
                                      (kRetenidosMaximos + 11) * 32 + 4096);

// The chunk being written.
struct TrozoAbierto {
  std::filesystem::path ruta;       // ".../p{parte}/{indice}-{capturado_en_ms}.webm.part"
  std::uint64_t capturado_en_ms = 0;
  std::uint64_t bytes = 0;          // length known to be durable
  comun::Fd archivo;                // none until the first write creates the file
  std::uint32_t tramas = 0;         // frames durably in the file
};

// Report of one sealed chunk, as the engine passes it on to the shell.
struct TrozoSellado {
  std::uint32_t parte = 0;
  std::uint32_t indice = 0;
  std::uint64_t capturado_en_ms = 0;
  std::uint64_t ms = 0;     // frames × 20
  std::uint64_t bytes = 0;  // the file's length

  bool operator==(const TrozoSellado&) const = default;
};

// A closed cluster not yet durably written (the first of a part carries the stream header).
struct Retenido {
  webm::Bytes bytes;
  std::uint32_t tramas = 0;
};

// A sealed chunk whose file still carries ".part": the journal counts it, but the disk was full
// when it was to take its final name.
struct Renombre {
  std::filesystem::path origen;
  std::filesystem::path destino;
};

struct Reanudado;

struct Escritor {
  std::filesystem::path carpeta;
  diario::Diario diario;           // the engine reads and changes it, and saves it with `carpeta`
  std::deque<Retenido> retenidos;  // in stream order; never empty without an open chunk
  std::uint64_t tramas_retenidas = 0;  // frames of all `retenidos`, kept in step with it
  std::optional<TrozoAbierto> trozo;
  std::optional<webm::Bytes> cluster;  // SimpleBlocks of the cluster under construction
  std::uint64_t cluster_ms = 0;
  std::uint32_t cluster_tramas = 0;
  std::uint16_t preskip = 0;
  bool reserva_liberada = false;   // "reserva.bin" already given up during this run
  std::vector<Renombre> renombres_pendientes;  // retried at every seal; resumption also ends them

  // A new recording: the folder, its first journal and the reserve file.
  static comun::Resultado<Escritor> crear(const std::filesystem::path& carpeta, diario::Diario diario,
                                          std::uint16_t preskip);

  // A folder left behind, cut back to whole clusters, its interrupted seals finished.
  static comun::Resultado<Reanudado> reanudar(const std::filesystem::path& carpeta, std::uint16_t preskip,
                                              std::uint64_t ahora_ms);

  // Stores one frame; a chunk it completes is sealed and reported. A disk-full error means the
  // packet was not stored.
  comun::Resultado<std::optional<TrozoSellado>> agregar_trama(std::span<const std::uint8_t> paquete,
                                                               std::uint64_t ahora_ms);
  // Closes the cluster under construction, queues it and writes the queue. A full disk leaves
  // the audio queued and is not an error here.
  comun::Resultado<void> volcar_cluster();
  // Writes the queued clusters in order, giving up the reserve file at the first full disk.
  comun::Resultado<void> volcar_retenidos();
  // Appends bytes durably to the open chunk's file; on failure the file keeps its length.
  comun::Resultado<void> escribir(std::span<const std::uint8_t> bytes);
  // Seals the open chunk. Nothing when there was none, when it had no frames, or when the disk
  // is full (then the chunk stays open and its audio queued). A full disk at the final rename
  // does not undo the seal: the chunk is reported and its rename retried at the next seal.
  comun::Resultado<std::optional<TrozoSellado>> sellar();
  // Seals, then begins the next part. Refused while audio waits for disk space. When the journal
  // cannot be saved, the part does not change (the chunk sealed stays sealed).
  comun::Resultado<std::optional<TrozoSellado>> rotar();
  // The next part in the journal, saved; on failure the journal stays in the current part.
  comun::Resultado<void> empezar_parte();

  // "reserva.bin": 64 MiB of zeros that a full disk can take back. Nothing happens when something
  // already has its name; any failure leaves no reserve, and the recording goes on without one.
  void crear_reserva() const;
  // Gives the reserve back, for a recording sealed for good.
  void liberar_reserva() const;

  // Frames of the current part that the journal does not count yet: queued, in the open chunk's
  // file and in the cluster under construction.
  std::uint64_t tramas_sin_sellar() const;
};

// What `Escritor::reanudar` gives back.
struct Reanudado {
  Escritor escritor;
  std::vector<TrozoSellado> sellados;  // chunks whose interrupted seal this call finished
  std::optional<std::uint64_t> desde_ms;  // ms since the reopened chunk was last modified
  std::vector<std::string> notas;  // for the run log: entries skipped or read only in part
};

}  // namespace escritor
