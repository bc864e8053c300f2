/*
 * Walks up a process's ancestry through the caller's lookup, testing each id before asking for its
 * parent.
 */
#include "fuentes/linaje.h"

#include <algorithm>

namespace fuentes {

bool excluido(std::int32_t pid, std::span<const std::int32_t> excluidos, const PadreDe& padre_de) {
  for (int paso = 0; paso < kPasosDeLinaje; ++paso) {
    if (std::ranges::find(excluidos, pid) != excluidos.end()) return true;
    const auto p = padre_de(pid);
    if (!p || *p < 2 || *p == pid) return false;
    pid = *p;
  }
  // Reached too when parents form a loop.
  return false;
}

}  // namespace fuentes
