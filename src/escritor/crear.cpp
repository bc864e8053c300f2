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

void Escritor::crear_reserva() const {
  const fs::path ruta = carpeta / kReserva;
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

void Escritor::liberar_reserva() const {
  if (::unlink((carpeta / kReserva).c_str()) == 0) (void)disco::sincronizar_carpeta(carpeta);
}


comun::Resultado<Escritor> Escritor::crear(const fs::path& carpeta, diario::Diario diario, std::uint16_t preskip) {
  // A journal already there belongs to an earlier recording: replacing it would lose its counts,
  // gaps and sealed chunks, and the new chunk names would collide with its own.
  struct stat st;
  if (::lstat((carpeta / diario::kNombre).c_str(), &st) == 0)
    return comun::fallo(comun::Error{EEXIST, "la carpeta ya tiene una grabación (captura.json); para seguirla, --reanudar"});
  if (auto r = disco::crear_carpetas(carpeta); !r) return comun::fallo(r.error());
  if (auto r = diario.guardar(carpeta); !r) return comun::fallo(r.error());
  Escritor e;
  e.carpeta = carpeta;
  e.diario = std::move(diario);
  e.preskip = preskip;
  e.crear_reserva();
  return e;
}

}  // namespace escritor
