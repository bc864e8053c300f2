#include <libproc.h>
#include <sys/proc_info.h>

#include <cerrno>

#include "control/proceso.h"

namespace control {

comun::Resultado<Proceso> proceso(std::uint32_t pid) {
  if (pid == 0) return comun::fallo(comun::Error::del_sistema(ESRCH));
  proc_bsdinfo info{};
  const int n = ::proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info);
  if (n != static_cast<int>(sizeof info)) return comun::fallo(comun::Error::del_sistema(errno ? errno : ESRCH));
  char ruta[PROC_PIDPATHINFO_MAXSIZE];
  if (::proc_pidpath(static_cast<int>(pid), ruta, sizeof ruta) <= 0)
    return comun::fallo(comun::Error::del_sistema(errno ? errno : ESRCH));
  return Proceso{ruta, info.pbi_ruid};
}

// Not asked yet: listing another process's open files takes libproc's descriptor queries.
comun::Resultado<bool> tiene_abierto(std::uint32_t, const std::filesystem::path&) {
  return comun::fallo(comun::Error::del_sistema(ENOTSUP));
}

}  // namespace control
