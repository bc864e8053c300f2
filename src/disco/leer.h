// Reading a whole file into memory, keeping the system error kind on failure.
#pragma once

#include <filesystem>
#include <string>

#include "comun/error.h"

namespace disco {

// Everything from the descriptor's position to the end of the file (EINTR retried).
comun::Resultado<std::string> leer_todo(int fd);

// The whole file at `ruta`.
comun::Resultado<std::string> leer_archivo(const std::filesystem::path& ruta);

}  // namespace disco
