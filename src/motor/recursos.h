// What the process uses of the machine, for the status snapshot.
#pragma once

#include <cstdint>
#include <optional>

namespace motor {

struct Recursos {
  std::uint64_t cpu_ms = 0;           // user + system processor time
  std::uint64_t memoria_privada = 0;  // bytes of memory that belong to this process alone
};

// Absent when either reading fails. Each platform provides memoria_privada in its own half.
std::optional<Recursos> leer_recursos();

// The platform half: private physical memory of this process, in bytes.
std::optional<std::uint64_t> memoria_privada();

}  // namespace motor
