#include <libproc.h>
#include <sys/proc_info.h>

#include "fuentes/linaje.h"

namespace fuentes {

std::optional<std::int32_t> padre(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  // The short record needs no permission; the full one is refused (EPERM) for a process of
  // another user, which a helper started by a system service may well be.
  proc_bsdshortinfo info{};
  static_assert(sizeof info == 64);
  if (::proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info))
    return std::nullopt;
  return static_cast<std::int32_t>(info.pbsi_ppid);
}

std::optional<std::uint64_t> inicio(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  proc_bsdinfo info{};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info))
    return std::nullopt;
  return info.pbi_start_tvsec * 1'000'000 + info.pbi_start_tvusec;
}

}  // namespace fuentes
