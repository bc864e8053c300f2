// Durable whole-file replacement and rename: small state files are never seen half-written,
// even after a power loss.
#pragma once

#include <filesystem>
#include <string_view>

#include "comun/error.h"

namespace disco {

// Afterwards carpeta/nombre holds exactly `bytes`, durably (through "{nombre}.tmp" and a rename);
// or an error, and the file keeps its previous content unless only the final folder sync failed.
comun::Resultado<void> escribir_atomico(const std::filesystem::path& carpeta, std::string_view nombre,
                                        std::string_view bytes);

// rename(2), then a full sync of the destination's folder so the rename itself is durable.
comun::Resultado<void> renombrar(const std::filesystem::path& origen, const std::filesystem::path& destino);

// Writes all of `bytes` at the descriptor's position, continuing partial writes and EINTR.
comun::Resultado<void> escribir_todo(int fd, std::string_view bytes);

// Full sync of a folder (after creating or renaming a name in it).
comun::Resultado<void> sincronizar_carpeta(const std::filesystem::path& carpeta);

// Creates the folder and its missing ancestors (0777 less the umask), syncing the parent of each
// one it creates: a new folder's name is durable only once its parent is synced, and everything
// inside would vanish with it after a power cut. An existing folder is fine.
comun::Resultado<void> crear_carpetas(const std::filesystem::path& carpeta);

}  // namespace disco
