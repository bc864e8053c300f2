// Simulated libproc: parents from the simulated process table, this process's footprint, and the
// open descriptors of the real processes of this machine.
#include <dirent.h>
#include <libproc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "macos/simulado/simulado.h"

using namespace simulado;

namespace {

std::string descriptores(int pid) { return "/proc/" + std::to_string(pid) + "/fd"; }

// The open descriptors of a real process of this machine, as the system lists them: a null
// buffer asks for the room the list needs, a short buffer gets what fits.
int listar_descriptores(int pid, void* buffer, int size) {
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(descriptores(pid).c_str()), ::closedir);
  if (!d) {
    errno = errno == ENOENT ? ESRCH : errno;
    return 0;
  }
  std::vector<proc_fdinfo> lista;
  while (const dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == ::dirfd(d.get()) && pid == ::getpid()) continue;  // the listing's own
    struct stat s {};
    std::uint32_t tipo = PROX_FDTYPE_PIPE;
    if (::stat((descriptores(pid) + "/" + e->d_name).c_str(), &s) == 0) {
      if (S_ISSOCK(s.st_mode)) tipo = PROX_FDTYPE_SOCKET;
      else if (!S_ISFIFO(s.st_mode)) tipo = PROX_FDTYPE_VNODE;
    }
    lista.push_back({fd, tipo});
  }
  const int bytes = static_cast<int>(lista.size() * sizeof(proc_fdinfo));
  if (!buffer) return bytes;
  const int cabe = std::min(bytes, size / static_cast<int>(sizeof(proc_fdinfo)) * static_cast<int>(sizeof(proc_fdinfo)));
  std::memcpy(buffer, lista.data(), static_cast<std::size_t>(cabe));
  return cabe;
}

}  // namespace

extern "C" {

int proc_pidinfo(int pid, int flavor, std::uint64_t, void* buffer, int size) {
  std::lock_guard c(cerrojo());
  if (flavor == PROC_PIDLISTFDS) {
    if (sistema().ajenos.contains(pid)) {
      errno = EPERM;
      return 0;
    }
    return listar_descriptores(pid, buffer, size);
  }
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

int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int size) {
  if (flavor != PROC_PIDFDVNODEPATHINFO || size < static_cast<int>(sizeof(vnode_fdinfowithpath))) {
    errno = EINVAL;
    return 0;
  }
  const std::string enlace = descriptores(pid) + "/" + std::to_string(fd);
  struct stat s {};
  if (::stat(enlace.c_str(), &s) != 0) {
    errno = EBADF;
    return 0;
  }
  if (S_ISSOCK(s.st_mode) || S_ISFIFO(s.st_mode)) {
    errno = EBADF;  // not a vnode
    return 0;
  }
  vnode_fdinfowithpath info{};
  // The system's device numbers are 32 bits wide.
  info.pvip.vip_vi.vi_stat.vst_dev = static_cast<std::uint32_t>(s.st_dev);
  info.pvip.vip_vi.vi_stat.vst_ino = s.st_ino;
  info.pvip.vip_vi.vi_stat.vst_mode = static_cast<std::uint16_t>(s.st_mode);
  const ssize_t n = ::readlink(enlace.c_str(), info.pvip.vip_path, sizeof info.pvip.vip_path - 1);
  if (n < 0) info.pvip.vip_path[0] = 0;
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
