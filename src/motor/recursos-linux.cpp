#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "comun/fd.h"
#include "motor/recursos.h"

namespace motor {

// The resident anonymous memory: resident pages minus the file-backed and shared ones, as
// /proc/self/statm counts them. That is the dirty private memory the physical footprint counts
// on the other platform (which leaves clean file pages out too). statm is a few counters read in
// microseconds, whereas smaps_rollup walks every page table: half a millisecond once 50
// connections have their threads' stacks mapped, on the thread that answers every command.
// The file stays open for the whole run: each read at offset 0 gives fresh counters, and the
// path walk of an open cost more than the read itself.
std::optional<std::uint64_t> memoria_privada() {
  static const comun::Fd f(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return std::nullopt;
  char texto[128];
  const ssize_t n = ::pread(f.get(), texto, sizeof texto - 1, 0);
  if (n <= 0) return std::nullopt;
  texto[n] = '\0';
  unsigned long long tamano = 0, residente = 0, compartida = 0;
  if (std::sscanf(texto, "%llu %llu %llu", &tamano, &residente, &compartida) != 3 || compartida > residente)
    return std::nullopt;
  const long pagina = ::sysconf(_SC_PAGESIZE);
  if (pagina <= 0) return std::nullopt;
  return (residente - compartida) * static_cast<std::uint64_t>(pagina);
}

}  // namespace motor
