// The one-shot commands that need no recording folder.
#include "main/ordenes.h"

#include <cstdio>

#include "energia/so.h"
#include "fuentes/permisos.h"
#include "fuentes/sistema.h"
#include "main/argumentos.h"
#include "main/uso.h"

namespace principal {

// The line is flushed at once, so a reader on a pipe gets it without waiting for the process to
// exit or the buffer to fill.
void imprimir(const comun::Json& valor) {
  const std::string linea = comun::compacto(valor) + "\n";
  std::fwrite(linea.data(), 1, linea.size(), stdout);
  std::fflush(stdout);
}

int orden_capacidades(bool simulada) {
  // The simulated source counts as available without asking the system.
  const auto equipo = simulada ? fuentes::Disponibilidad::Disponible : fuentes::sondear_audio_del_equipo();
  // A probe that answers "requierePermiso" still reports "noDisponible" here: only a pass counts.
  const bool disponible = equipo == fuentes::Disponibilidad::Disponible;
  imprimir({{"version", kVersion},
            {"mimeType", "audio/webm;codecs=opus"},
            {"audioDelEquipo", disponible ? "disponible" : "noDisponible"},
            {"captura", true}});
  return 0;
}

int orden_permisos() {
  imprimir({{"microfono", fuentes::permiso_del_microfono()}});
  return 0;
}

int orden_dispositivos() {
  imprimir(fuentes::lista_de_dispositivos());
  return 0;
}

// A failure goes through `uso`, so it ends the process with status 2 and its message on standard
// error; 0 is returned only on success. `ms` is 0 when --ms was not given.
int orden_suspender(std::uint32_t pid, std::uint64_t ms) {
  if (auto r = energia::so::suspender(pid, ms); !r) uso(r.error().mensaje);
  return 0;
}

}  // namespace principal
