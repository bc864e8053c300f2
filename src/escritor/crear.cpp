// A new recording: folder, first journal, reserve file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "disco/atomico.h"
#include "disco/sincronizar.h"
#include "escritor/escritor.h"

namespace escritor {

namespace fs = std::filesystem;

namespace {

// 64 MiB of zeros that a full disk can take back. Any failure leaves no reserve, and the
// recording goes on without one.
void crear_reserva(const fs::path& ruta) {
  struct stat st;
  if (::lstat(ruta.c_str(), &st) == 0) return;  // something already there: leave it
  comun::Fd fd(::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return;
  const std::vector<char> ceros(kBloqueReserva, 0);
  bool bien = true;
  for (int i = 0; i < kBloquesReserva && bien; ++i) bien = disco::escribir_todo(fd.get(), {ceros.data(), ceros.size()}).has_value();
  if (bien) bien = disco::sincronizar(fd.get()).has_value();
  fd.cerrar();
  if (!bien) ::unlink(ruta.c_str());
}

}  // namespace

comun::Resultado<Escritor> Escritor::crear(const fs::path& carpeta, diario::Diario diario, std::uint16_t preskip) {
  if (auto r = disco::crear_carpetas(carpeta); !r) return comun::fallo(r.error());
  if (auto r = diario.guardar(carpeta); !r) return comun::fallo(r.error());
  crear_reserva(carpeta / kReserva);
  Escritor e;
  e.carpeta = carpeta;
  e.diario = std::move(diario);
  e.preskip = preskip;
  return e;
}

}  // namespace escritor
