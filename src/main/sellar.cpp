// "sellar": seals a folder that a run left behind, without an engine: resume it, seal the chunk
// that resumption reopened, mark the journal Sealed and print what was sealed.
#include <fmt/format.h>

#include "comun/reloj.h"
#include "escritor/escritor.h"
#include "main/ordenes.h"
#include "motor/bloqueo.h"
#include "motor/formas.h"
#include "motor/registro.h"
#include "opus/codificador.h"

namespace principal {
namespace {

constexpr int kBloqueada = 3;
constexpr int kFallo = 4;

}  // namespace

int orden_sellar(const std::filesystem::path& carpeta) {
  auto cerrojo = motor::bloquear(carpeta);
  if (!cerrojo) return kFallo;
  if (!*cerrojo) return kBloqueada;
  motor::Registro registro = motor::Registro::abrir(carpeta);

  // The encoder is only asked for its lookahead, the pre-skip of any header written now.
  std::uint16_t preskip = opus::kPreskipPorOmision;
  if (auto c = opus::Codificador::nuevo()) preskip = c->lookahead;

  auto reanudado = escritor::Escritor::reanudar(carpeta, preskip, comun::ahora_ms());
  if (!reanudado) {
    registro.anotar(fmt::format("sellar: {}", reanudado.error().mensaje));
    return kFallo;
  }
  for (const auto& nota : reanudado->notas) registro.anotar(nota);
  escritor::Escritor& e = reanudado->escritor;
  std::vector<escritor::TrozoSellado> sellados = std::move(reanudado->sellados);
  auto ultimo = e.sellar();
  if (!ultimo) return kFallo;
  if (*ultimo) sellados.push_back(**ultimo);
  // A chunk still open here waits for disk space: the journal cannot say Sealed over it.
  if (e.trozo) return kFallo;
  // "huerfana" is left as it is: a shell may run "sellar" on every folder left behind only to
  // read the report, and a recording the orphan timeout sealed must stay resumable. A journal
  // already Sealed is not written again, so a second run leaves it byte for byte.
  if (e.diario.estado != diario::Estado::Sealed) {
    e.diario.estado = diario::Estado::Sealed;
    if (!e.diario.guardar(carpeta)) return kFallo;
  }
  e.liberar_reserva();  // a resumption makes it again where there is room
  registro.anotar(fmt::format("sellada sin motor: {} trozos", sellados.size()));

  comun::Json trozos = comun::Json::array();
  for (const auto& t : sellados) trozos.push_back(motor::trozo_json(t));
  comun::Json huecos = comun::Json::array();
  for (const auto& h : e.diario.huecos) huecos.push_back(motor::hueco_json(h));
  const comun::Json informe{{"trozos", std::move(trozos)},
                            {"capturadoMs", e.diario.tramas * 20},
                            {"parte", e.diario.parte},
                            {"huecos", std::move(huecos)}};
  // The folder is free before anyone reads the report: a shell that runs "sellar" again (or
  // "grabar") as soon as it has the answer must not find the lock still held.
  registro.cerrar();
  cerrojo->reset();
  imprimir(informe);
  return 0;
}

}  // namespace principal
