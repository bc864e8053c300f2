// The power-cut filesystem mounted for one test: a fresh backing folder and mount point, and
// the rule for a refused mount (a skip, except in CI, where it is a failure).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "apagon/apagon.h"
#include "apoyo/proceso.h"

namespace apagon {

struct Montaje {
  apoyo::CarpetaTemporal base;
  std::filesystem::path fondo = std::filesystem::path(base.ruta) / "fondo";
  std::filesystem::path punto = std::filesystem::path(base.ruta) / "montaje";
  std::string error;  // why the mount was refused
  std::unique_ptr<Sistema> sistema;

  Montaje();
  ~Montaje();  // unmounts before the folders go
  Montaje(const Montaje&) = delete;
  Montaje& operator=(const Montaje&) = delete;

  // A fresh folder for one cut state: base/cortes/{nombre}.
  std::filesystem::path destino(const std::string& nombre) const;
};

// True in CI (env CI=true), where a missing resource fails the test instead of skipping it.
bool en_ci();

}  // namespace apagon

// Skips the test when the filesystem could not be mounted here, or fails it in CI.
#define APAGON_MONTADO(m)                                                                      \
  do {                                                                                         \
    if (!(m).sistema) {                                                                        \
      if (::apagon::en_ci()) FAIL() << "FUSE hace falta en CI: " << (m).error;                 \
      GTEST_SKIP() << "sin FUSE: " << (m).error;                                               \
    }                                                                                          \
  } while (0)
