// Gaps, sealed chunks and parts, as the engine records and announces them.
#include <fmt/format.h>

#include "ids/ids.h"
#include "motor/motor.h"

namespace motor {

std::uint64_t Motor::capturado_ms() const { return (escritor.diario.tramas + escritor.tramas_sin_sellar()) * 20; }

void Motor::hueco(std::uint64_t duracion_ms, std::string_view motivo, std::uint64_t posicion_ms) {
  diario::Hueco h{ids::uuid(), posicion_ms, duracion_ms, std::string(motivo)};
  anotar(fmt::format("hueco {} {} ms en {}", h.motivo, h.duracion_ms, h.posicion_ms));
  emitir("hueco", hueco_json(h));
  escritor.diario.huecos.push_back(std::move(h));
  // On failure the gap stays in memory and reaches the disk with the next successful save.
  if (auto r = guardar(); !r) anotar(fmt::format("diario: {}", r.error()));
}

void Motor::trozo(const escritor::TrozoSellado& sellado) {
  comun::Json datos = trozo_json(sellado);
  datos["selladoMs"] = escritor.diario.tramas * 20;
  emitir("trozo", std::move(datos));
}

void Motor::hueco_de_disco(std::uint64_t posicion_ms) {
  if (tramas_perdidas == 0) return;
  hueco(std::exchange(tramas_perdidas, 0) * 20, "disco", posicion_ms);
}

std::expected<void, std::string> Motor::sellar_trozo() {
  auto r = escritor.sellar();
  if (!r) return std::unexpected(r.error().mensaje);
  // Everything is on disk again: the audio lost meanwhile becomes its gap now, before a pause,
  // a stop or a sleep could lose it or move it into another part.
  if (!escritor.trozo) hueco_de_disco(capturado_ms());
  if (*r) trozo(**r);
  return {};
}

std::expected<void, std::string> Motor::rotar() {
  auto r = escritor.sellar();
  if (!r) return std::unexpected(r.error().mensaje);
  if (!escritor.trozo) hueco_de_disco(capturado_ms());
  // Sealed is sealed, whatever happens to the part change: the journal already counts it.
  if (*r) trozo(**r);
  if (escritor.trozo) return std::unexpected(std::string("audio esperando sitio en el disco"));
  if (auto g = escritor.empezar_parte(); !g) return std::unexpected(g.error().mensaje);
  auto& d = escritor.diario;
  codificador.reiniciar();  // the new part's first file starts from a fresh encoder state
  anotar(fmt::format("parte {}", d.parte));
  emitir("parte", {{"parte", d.parte}});
  return {};
}

std::expected<void, std::string> Motor::guardar() {
  if (auto r = escritor.diario.guardar(carpeta); !r) return std::unexpected(r.error().mensaje);
  return {};
}

}  // namespace motor
