#include "motor/registro.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "comun/escapar.h"
#include "comun/reloj.h"

namespace motor {

Registro Registro::abrir(const std::filesystem::path& carpeta) {
  const auto ruta = carpeta / "motor.log";
  std::error_code ec;
  const auto tamano = std::filesystem::file_size(ruta, ec);
  if (!ec && tamano > kLimiteRegistro) {
    std::filesystem::rename(ruta, carpeta / "motor.log.1", ec);  // failure: keep growing
  }

  Registro r;
  // A symbolic link planted at the log's name is not followed: the log stays off instead.
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return r;
  r.archivo_.reset(::fdopen(fd, "a"));
  if (!r.archivo_) ::close(fd);
  return r;
}

void Registro::anotar(std::string_view mensaje) {
  if (!archivo_) return;
  // One formatted write per line; unbuffered flush so a crash loses at most this line. Messages
  // carry text from outside (a client's command name, a device id, a path): escaped, so that
  // one message stays one line.
  const std::string linea = fmt::format("{} {}\n", comun::ahora_ms(), comun::escapar_controles(mensaje));
  std::fwrite(linea.data(), 1, linea.size(), archivo_.get());
  std::fflush(archivo_.get());
}

}  // namespace motor
