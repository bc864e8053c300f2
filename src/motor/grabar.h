// The whole life of a recording run: lock, log, encoder, writer, sources, inbox, watches,
// channel, the loop, and the teardown in a fixed order.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fuentes/disponibilidad.h"
#include "fuentes/fuente.h"
#include "motor/opciones.h"

namespace motor {

// Returns the exit status; never before the run is over.
int grabar(Opciones opciones);

struct FuentesDelSistema {
  std::unique_ptr<fuentes::Fuente> micro;
  std::unique_ptr<fuentes::Fuente> sistema;
  fuentes::Disponibilidad disponibilidad;
};

// The capture sources of this machine for the chosen devices (the platform's half).
FuentesDelSistema fuentes_del_sistema(const std::optional<std::string>& entrada,
                                      const std::optional<std::string>& salida,
                                      std::optional<std::uint32_t> excluir);

}  // namespace motor
