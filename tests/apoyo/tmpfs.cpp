/*
 * Mounts a tmpfs of a given size in MiB on a fresh folder, resizes it by remounting and unmounts
 * it on destruction; llenar writes zeros to a file until not one more byte fits.
 */
#include "apoyo/tmpfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace apoyo {
namespace {

std::string tamano(std::uint64_t mib) { return "size=" + std::to_string(mib) + "m"; }

}  // namespace

Tmpfs::Tmpfs(std::uint64_t mib) {
  std::filesystem::create_directory(punto);
  if (::mount("tmpfs", punto.c_str(), "tmpfs", 0, tamano(mib).c_str()) != 0) error = errno;
}

Tmpfs::~Tmpfs() {
  // MNT_DETACH works even with files still open, and this runs before `base` removes the folder.
  if (error == 0) ::umount2(punto.c_str(), MNT_DETACH);
}

bool Tmpfs::crecer(std::uint64_t mib) const {
  return ::mount("tmpfs", punto.c_str(), nullptr, MS_REMOUNT, tamano(mib).c_str()) == 0;
}

Relleno llenar(const std::filesystem::path& ruta) {
  Relleno r;
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return {0, errno};
  const std::vector<char> bloque(1 << 16, 0);
  // Halving the block on every refusal fills the volume to its last byte.
  for (std::size_t n = bloque.size(); n > 0;) {
    const ssize_t escritos = ::write(fd, bloque.data(), n);
    if (escritos >= 0) {
      r.bytes += static_cast<std::uint64_t>(escritos);
    } else if (errno != EINTR) {
      r.error = errno;
      // Starting at 65536, the 17th refusal brings n to 0 and ends the loop.
      n /= 2;
    }
  }
  ::close(fd);
  return r;
}

}  // namespace apoyo
