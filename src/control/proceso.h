// What the command-line client learns of the process that "canal.json" names before it trusts
// the port with the secret: "canal.json" outlives its recorder, and the port may since belong
// to any other program. The platform halves (proceso-linux.cpp, proceso-macos.cpp) ask the system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "comun/error.h"

namespace control {

struct Proceso {
  std::filesystem::path programa;  // the executable file it runs
  uid_t usuario = 0;               // the user it runs as
};

// The live process `pid`; the error is ESRCH when there is none, EACCES when the system will not
// say (a process of another user).
comun::Resultado<Proceso> proceso(std::uint32_t pid);

// Whether the live process `pid` holds the regular file at `ruta` open (the same file, not just
// the same name).
comun::Resultado<bool> tiene_abierto(std::uint32_t pid, const std::filesystem::path& ruta);

}  // namespace control
