#include <libproc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "motor/recursos.h"

namespace motor {

// The physical footprint: the memory the system charges to this process (dirty private pages,
// compressed ones included), as the Activity Monitor shows it.
std::optional<std::uint64_t> memoria_privada() {
  rusage_info_v0 info{};
  if (::proc_pid_rusage(::getpid(), RUSAGE_INFO_V0, reinterpret_cast<rusage_info_t*>(&info)) != 0)
    return std::nullopt;
  return info.ri_phys_footprint;
}

}  // namespace motor
