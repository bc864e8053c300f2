/*
 * Builds both capture sources and probes whether computer audio is available; grabar() starts them
 * later. Only the computer-audio source is given the process id to exclude.
 */
#include "fuentes/captura.h"
#include "fuentes/sistema.h"
#include "motor/grabar.h"

namespace motor {

FuentesDelSistema fuentes_del_sistema(const std::optional<std::string>& entrada,
                                      const std::optional<std::string>& salida,
                                      std::optional<std::uint32_t> excluir) {
  std::optional<std::int32_t> pid;
  if (excluir) pid = static_cast<std::int32_t>(*excluir);
  return {fuentes::Captura::nueva(false, entrada, std::nullopt), fuentes::Captura::nueva(true, salida, pid),
          fuentes::sondear_audio_del_equipo()};
}

}  // namespace motor
