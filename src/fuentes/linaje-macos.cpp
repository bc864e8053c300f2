#include <libproc.h>
#include <sys/proc_info.h>

#include "fuentes/linaje.h"

namespace fuentes {

std::optional<std::int32_t> padre(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  proc_bsdinfo info{};
  static_assert(sizeof info == 136);
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info))
    return std::nullopt;
  return static_cast<std::int32_t>(info.pbi_ppid);
}

std::optional<std::uint64_t> inicio(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  proc_bsdinfo info{};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info))
    return std::nullopt;
  return info.pbi_start_tvsec * 1'000'000 + info.pbi_start_tvusec;
}

}  // namespace fuentes
