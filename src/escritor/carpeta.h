// Reading what a recording folder holds on disk, safely and without changing anything: its part
// folders and its chunk files. Resumption and the drawing of a folder both read through here.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comun/error.h"
#include "comun/fd.h"

namespace escritor {

// Calls `tomar` with every entry of a folder; an error of the listing itself is returned.
template <class Tomar>
comun::Resultado<void> listar_carpeta(const std::filesystem::path& carpeta, Tomar tomar) {
  std::error_code ec;
  std::filesystem::directory_iterator it(carpeta, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) tomar(*it);
  if (ec) return comun::fallo(comun::Error::del_sistema(ec.value()));
  return {};
}

struct ParteEnDisco {
  std::uint32_t numero;
  std::filesystem::path ruta;
};

// Folders "p{n}" (not symbolic links), by part number, then path.
comun::Resultado<std::vector<ParteEnDisco>> partes_en_disco(const std::filesystem::path& carpeta);

// A file opened for reading only when it is a regular file, never through a symbolic link nor
// blocking on a pipe (opening a device may itself do something); without a value when the name
// holds anything else, or was replaced by anything else while it was looked at.
struct ArchivoNormal {
  comun::Fd fd;
  struct stat st;
};
comun::Resultado<std::optional<ArchivoNormal>> abrir_normal(const std::filesystem::path& ruta);

struct TrozoLeido {
  std::string bytes;
  std::optional<std::int64_t> modificado_ms;  // absent when before the epoch or unrepresentable
  bool normal = true;     // a regular file; anything else is left alone
  bool cortado = false;   // longer than any chunk: only its beginning was read
};

// The file is never followed through a symbolic link, and only a regular file is read, and no
// more of it than a chunk can hold: nothing planted in the folder can make a reader read, cut
// or append outside it, block on a pipe, or exhaust memory with a huge or sparse file.
comun::Resultado<TrozoLeido> leer_trozo(const std::filesystem::path& ruta);

}  // namespace escritor
