#include <cstdio>
#include <cstring>

#include "motor/recursos.h"

namespace motor {

// The private resident memory (Private_Clean + Private_Dirty + Private_Hugetlb of
// smaps_rollup): the pages that would be freed if this process went away, which is what the
// physical footprint means on the other platform.
std::optional<std::uint64_t> memoria_privada() {
  std::FILE* f = std::fopen("/proc/self/smaps_rollup", "re");
  if (!f) return std::nullopt;
  char linea[256];
  std::uint64_t kb = 0;
  bool visto = false;
  while (std::fgets(linea, sizeof linea, f)) {
    unsigned long long valor = 0;
    if (std::strncmp(linea, "Private_", 8) == 0 && std::sscanf(std::strchr(linea, ':') + 1, "%llu", &valor) == 1) {
      kb += valor;
      visto = true;
    }
  }
  std::fclose(f);
  if (!visto) return std::nullopt;
  return kb * 1024;
}

}  // namespace motor
