// A real small filesystem for full-disk tests: a tmpfs mounted on a fresh folder for the test's
// lifetime (needs root; `error` says why when the mount was refused).
#pragma once

#include <cstdint>
#include <filesystem>

#include "apoyo/proceso.h"

namespace apoyo {

struct Tmpfs {
  CarpetaTemporal base;
  std::filesystem::path punto = std::filesystem::path(base.ruta) / "tmpfs";
  int error = 0;  // errno of a refused mount, 0 when mounted

  explicit Tmpfs(std::uint64_t mib);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  // Remounts with a new size: space comes back (or goes).
  bool crecer(std::uint64_t mib) const;
};

struct Relleno {
  std::uint64_t bytes = 0;
  int error = 0;  // the errno the volume refused with
};

// Writes into `ruta` until the volume refuses even one more byte.
Relleno llenar(const std::filesystem::path& ruta);

}  // namespace apoyo
