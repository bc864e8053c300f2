// Reading a whole file into memory, keeping the system error kind on failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "comun/error.h"

namespace disco {

// Everything from the descriptor's position to the end of the file (EINTR retried).
comun::Resultado<std::string> leer_todo(int fd);

// At most `limite` bytes from the descriptor's position (EINTR retried); the buffer grows with
// what is read, never to a size a file's metadata merely claims.
comun::Resultado<std::string> leer_hasta(int fd, std::uint64_t limite);

// The whole file at `ruta`.
comun::Resultado<std::string> leer_archivo(const std::filesystem::path& ruta);

}  // namespace disco
