#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <vector>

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

namespace {

comun::Resultado<std::vector<proc_fdinfo>> descriptores(int pid) {
  std::vector<proc_fdinfo> fds;
  // The list may grow between asking for its size and reading it: a list that fills the room
  // given may have been cut short, so it is asked again with more.
  for (int intento = 0; intento < 4; ++intento) {
    errno = 0;
    const int necesita = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (necesita <= 0) return comun::fallo(comun::Error::del_sistema(errno ? errno : ESRCH));
    fds.resize(static_cast<std::size_t>(necesita) / sizeof(proc_fdinfo) + 16 * (intento + 1));
    errno = 0;
    const int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    if (bytes <= 0) return comun::fallo(comun::Error::del_sistema(errno ? errno : ESRCH));
    const std::size_t n = static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo);
    const bool llena = n == fds.size();
    fds.resize(n);
    if (!llena) break;
  }
  return fds;
}

}  // namespace

comun::Resultado<bool> tiene_abierto(std::uint32_t pid, const std::filesystem::path& ruta) {
  struct stat archivo {};
  if (::lstat(ruta.c_str(), &archivo) != 0) return comun::fallo(comun::Error::del_sistema(errno));
  if (!S_ISREG(archivo.st_mode)) return false;
  if (pid == 0 || pid > INT_MAX) return comun::fallo(comun::Error::del_sistema(ESRCH));
  const int p = static_cast<int>(pid);
  auto fds = descriptores(p);
  if (!fds) return comun::fallo(fds.error());
  for (const proc_fdinfo& fd : *fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_VNODE) continue;
    vnode_fdinfowithpath info{};
    // A descriptor closed since the list was read answers with an error: it holds nothing.
    if (::proc_pidfdinfo(p, fd.proc_fd, PROC_PIDFDVNODEPATHINFO, &info, sizeof info) != static_cast<int>(sizeof info))
      continue;
    // The same file, not the same name: device and file number, as the kernel gives them.
    const vinfo_stat& s = info.pvip.vip_vi.vi_stat;
    if (s.vst_dev == static_cast<std::uint32_t>(archivo.st_dev) && s.vst_ino == static_cast<std::uint64_t>(archivo.st_ino))
      return true;
  }
  return false;
}

}  // namespace control
