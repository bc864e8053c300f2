// The run log "motor.log" of a recording folder: one line "{ms} {message}" per event.
// It must never stop a recording, so every failure is swallowed; when the file cannot be
// opened the log is simply disabled. Only the main thread writes to it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

namespace motor {

inline constexpr std::uintmax_t kLimiteRegistro = 1048576;  // above this, rotate at opening

struct Registro {
  // Opens the log of `carpeta`, rotating a file larger than 1 MiB to "motor.log.1" first.
  static Registro abrir(const std::filesystem::path& carpeta);

  void anotar(std::string_view mensaje);
  bool activo() const { return archivo_ != nullptr; }
  void cerrar() { archivo_.reset(); }

 private:
  struct Cerrar {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Cerrar> archivo_;
};

}  // namespace motor
