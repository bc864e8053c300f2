// A filesystem that forgets what a power cut would take: FUSE over a backing folder, passing
// every operation through, while it keeps beside it the state that would survive the power
// going off now. A file's contents (and size) survive as of its last fsync or fdatasync; a name
// survives as its folder's last fsync left it (creating, renaming or removing a name is durable
// only once that folder is synced). That is all POSIX promises, so that is all it keeps: no
// filesystem's kindness (ordered data, rename barriers) is assumed.
//
// `cortar` writes that state out as a plain folder, while the writers go on. A torn cut keeps a
// seeded choice of what was not synced: each 4 KiB block of a file whose contents changed, the
// file's new or old size, and each folder's new or old list of names.
//
// The filesystem runs in a thread of the test process. The observer sees every operation that
// can matter to durability, before and after it takes effect, on that thread: it may cut there
// (the writer stands still inside its call meanwhile), but must not touch the mount itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace apagon {

enum class Tipo {
  escritura,          // write
  recorte,            // truncate, ftruncate
  creacion,           // create, mkdir
  borrado,            // unlink, rmdir
  renombre,           // rename
  sincronia,          // fsync, fdatasync of a file
  sincronia_carpeta,  // fsync of a folder
};
const char* nombre(Tipo t);

enum class Momento { antes, despues };

struct Operacion {
  Tipo tipo{};
  std::string ruta;     // inside the mount, from "/"
  std::string destino;  // of a rename
  std::uint64_t numero = 0;      // among all operations, from 1
  std::uint64_t de_su_tipo = 0;  // among those of its kind, from 1
};

// What a cut does with what was not synced.
enum class Perdida {
  entera,   // all of it is gone
  parcial,  // torn: each block, size and folder listing kept or lost, by seed
};

// What a cut wrote out.
struct Corte {
  std::uint64_t archivos = 0;
  std::uint64_t bloques_conservados = 0;  // unsynced 4 KiB blocks a torn cut kept
  std::uint64_t bloques_perdidos = 0;
};

class Sistema {
 public:
  // Mounts on `punto` (an empty folder) over `fondo`. None, with the reason in `error`, when the
  // system refuses (no /dev/fuse, not allowed to mount).
  static std::unique_ptr<Sistema> montar(const std::filesystem::path& fondo, const std::filesystem::path& punto,
                                         std::string& error);
  ~Sistema();  // unmounts
  Sistema(const Sistema&) = delete;
  Sistema& operator=(const Sistema&) = delete;

  // The durable state now, written out into `destino` (created; it should not exist).
  Corte cortar(const std::filesystem::path& destino, Perdida perdida = Perdida::entera, std::uint64_t semilla = 0);

  // Called on the filesystem's thread around every operation of `Tipo`; may call `cortar`.
  using Observador = std::function<void(const Operacion&, Momento)>;
  void observar(Observador observador);

  // While full, every write and every growing truncate fails with ENOSPC, as a full volume does.
  void llenar(bool lleno);

  // Operations seen so far.
  std::uint64_t operaciones() const;

  struct Estado;

 private:
  explicit Sistema(std::unique_ptr<Estado> e);
  std::unique_ptr<Estado> e_;
};

}  // namespace apagon
