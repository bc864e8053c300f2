// Simulated libproc: parents from the simulated process table, and this process's footprint.
#include <libproc.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "macos/simulado/simulado.h"

using namespace simulado;

extern "C" {

int proc_pidinfo(int pid, int flavor, std::uint64_t, void* buffer, int size) {
  std::lock_guard c(cerrojo());
  const auto p = sistema().padres.find(pid);
  if (p == sistema().padres.end()) {
    errno = ESRCH;
    return 0;
  }
  if (flavor == PROC_PIDT_SHORTBSDINFO && size >= static_cast<int>(sizeof(proc_bsdshortinfo))) {
    proc_bsdshortinfo info{};
    info.pbsi_pid = static_cast<std::uint32_t>(pid);
    info.pbsi_ppid = static_cast<std::uint32_t>(p->second);
    std::memcpy(buffer, &info, sizeof info);
    return sizeof info;
  }
  if (flavor != PROC_PIDTBSDINFO || size < static_cast<int>(sizeof(proc_bsdinfo))) {
    errno = EINVAL;
    return 0;
  }
  // The full record of another user's process is refused, as the system refuses it.
  if (sistema().ajenos.contains(pid)) {
    errno = EPERM;
    return 0;
  }
  proc_bsdinfo info{};
  info.pbi_pid = static_cast<std::uint32_t>(pid);
  info.pbi_ppid = static_cast<std::uint32_t>(p->second);
  std::memcpy(buffer, &info, sizeof info);
  return sizeof info;
}

int proc_pidpath(int, void*, std::uint32_t) {
  errno = ESRCH;
  return 0;
}

int proc_pid_rusage(int pid, int flavor, rusage_info_t* buffer) {
  if (pid != ::getpid() || flavor != RUSAGE_INFO_V0) {
    errno = ESRCH;
    return -1;
  }
  rusage_info_v0 info{};
  info.ri_phys_footprint = sistema().huella;
  std::memcpy(buffer, &info, sizeof info);
  return 0;
}

}  // extern "C"

// Darwin's "inherit this descriptor" under POSIX_SPAWN_CLOEXEC_DEFAULT; compiled here only.
extern "C" int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t*, int fd) { return fd < 0 ? EBADF : 0; }
