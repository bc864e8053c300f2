// The availability probe and the device lists, on top of the platform's sound system.
#include "fuentes/sistema.h"

#include <algorithm>

#include "fuentes/sonido.h"

namespace fuentes {
namespace {

comun::Json lista(captura::Sonido& sonido, captura::Sentido sentido) {
  auto dispositivos = sonido.dispositivos(sentido);
  // The default first; the others keep the system's order.
  std::ranges::stable_sort(dispositivos, [](const Dispositivo& a, const Dispositivo& b) {
    // True only when `a` alone is the default, so the rest tie and stay put: A, B (default), C
    // becomes B, A, C.
    return a.predeterminado && !b.predeterminado;
  });
  // Made an array explicitly, so that no devices gives [] and not null.
  comun::Json r = comun::Json::array();
  for (const Dispositivo& d : dispositivos)
    r.push_back(comun::Json{{"id", d.id}, {"nombre", d.nombre}, {"predeterminado", d.predeterminado}});
  return r;
}

}  // namespace

Disponibilidad sondear_audio_del_equipo() {
  const auto sonido = captura::sonido_del_sistema();
  // A value here is a failure, not a success; `true` asks about recording the computer's audio
  // too.
  if (sonido->sistema(true)) return Disponibilidad::NoDisponible;
  const auto salida = sonido->predeterminado(captura::Sentido::Salida);
  // No default output and an empty id both count as unavailable.
  return salida && !salida->empty() ? Disponibilidad::Disponible : Disponibilidad::NoDisponible;
}

comun::Json lista_de_dispositivos() {
  const auto sonido = captura::sonido_del_sistema();
  comun::Json entradas = comun::Json::array(), salidas = comun::Json::array();
  // `false` leaves computer audio out of the question, so devices are listed even where the probe
  // fails for that alone.
  if (!sonido->sistema(false)) {
    entradas = lista(*sonido, captura::Sentido::Entrada);
    salidas = lista(*sonido, captura::Sentido::Salida);
  }
  return comun::Json{{"audioDelEquipoPorOmision", "todo"}, {"entradas", entradas}, {"salidas", salidas}};
}

}  // namespace fuentes
