// Whether a process belongs to an excluded one: the process itself, or one of its nearest
// ancestors, is the recorder or the process the shell asked to leave out. A sound a child plays
// (a helper process of the shell, say) is left out with its parent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace fuentes {

// Ids walked at most, the process's own included: a deeper excluded ancestor does not count.
inline constexpr int kPasosDeLinaje = 16;

// The parent of a process; absent when the system does not say.
using PadreDe = std::function<std::optional<std::int32_t>(std::int32_t)>;

// True when `pid` or one of its ancestors within `kPasosDeLinaje` ids is in `excluidos`. The
// walk stops at an unknown parent, at a parent below 2 (the kernel or init adopt orphans) and
// at a process that is its own parent.
bool excluido(std::int32_t pid, std::span<const std::int32_t> excluidos, const PadreDe& padre_de);

// The system's answer (the platform's half).
std::optional<std::int32_t> padre(std::int32_t pid);

// When process `pid` started, in the system's own units: a process id is reused once its process
// has ended, and only the start tells the new process from the old. Absent when there is no such
// process (or the system does not say). The platform's half.
std::optional<std::uint64_t> inicio(std::int32_t pid);

}  // namespace fuentes
