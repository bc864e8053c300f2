// Appending to the open chunk's file: whole pieces, synced, or nothing at all.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "disco/atomico.h"
#include "disco/sincronizar.h"
#include "escritor/escritor.h"

namespace escritor {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fatal(const char* que) {
  std::fprintf(stderr, "%s\n", que);
  std::abort();
}

constexpr int kIntentosDeCrear = 6;

// Creates the chunk's file exclusively and makes its name durable. A part folder that vanished
// between its creation and the open (not-found) is created again, a few times. The part folder
// is opened without following a symbolic link, so a link planted in the recording folder can
// never send audio elsewhere.
comun::Resultado<comun::Fd> crear_archivo(const fs::path& ruta) {
  const fs::path carpeta = ruta.parent_path();
  if (carpeta.empty()) fatal("carpeta de la parte");
  const std::string nombre = ruta.filename();
  for (int intento = 1;; ++intento) {
    // The part folder's own name is made durable too (the recording folder is synced when
    // it is created): otherwise a power cut could take every synced cluster in it.
    if (auto c = disco::crear_carpetas(carpeta); !c) return comun::fallo(c.error());
    comun::Fd dir(::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    comun::Fd fd;
    comun::Resultado<void> r;
    if (!dir) {
      r = comun::fallo(comun::Error::del_sistema(errno));
    } else {
      fd = comun::Fd(::openat(dir.get(), nombre.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      r = fd ? disco::sincronizar(dir.get()) : comun::fallo(comun::Error::del_sistema(errno));
    }
    if (r) return fd;
    if (r.error().codigo != ENOENT || intento >= kIntentosDeCrear) return comun::fallo(r.error());
  }
}

}  // namespace

comun::Resultado<void> Escritor::escribir(std::span<const std::uint8_t> bytes) {
  if (!trozo) fatal("trozo abierto");
  if (!trozo->archivo) {
    auto fd = crear_archivo(trozo->ruta);
    if (!fd) return comun::fallo(fd.error());
    trozo->archivo = std::move(*fd);
  }
  const int fd = trozo->archivo.get();
  auto r = disco::escribir_todo(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (r) r = disco::sincronizar(fd);
  if (!r) {
    // Back to the last durable length, so the file still ends with a whole cluster.
    [[maybe_unused]] const int t = ::ftruncate(fd, static_cast<off_t>(trozo->bytes));
  }
  return r;
}

}  // namespace escritor
