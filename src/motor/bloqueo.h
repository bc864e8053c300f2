// The folder lock "captura.lock": one process ("grabar" or "sellar") per recording folder.
// Held with an exclusive advisory lock for as long as the returned handle lives; the system
// releases it if the process dies.
#pragma once

#include <filesystem>
#include <optional>

#include "comun/error.h"
#include "comun/fd.h"

namespace motor {

inline constexpr const char* kCerrojo = "captura.lock";

// The open, locked file; nullopt when another process holds the lock; or the I/O error.
// Creates the folder and its parents first.
comun::Resultado<std::optional<comun::Fd>> bloquear(const std::filesystem::path& carpeta);

}  // namespace motor
