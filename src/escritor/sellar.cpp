// Sealing a chunk (the journal counts it, then it loses ".part") and starting a new part.
#include <tuple>

#include <fmt/format.h>

#include "comun/reloj.h"
#include "disco/atomico.h"
#include "escritor/escritor.h"

namespace escritor {

comun::Resultado<std::optional<TrozoSellado>> Escritor::sellar() {
  using Nada = std::optional<TrozoSellado>;
  if (auto r = volcar_cluster(); !r) return comun::fallo(r.error());
  if (!retenidos.empty()) {
    if (auto r = volcar_retenidos(); !r) {
      if (r.error().disco_lleno()) return Nada();  // sealing waits for space
      return comun::fallo(r.error());
    }
  }
  if (!trozo) return Nada();
  TrozoAbierto t = std::move(*trozo);
  trozo.reset();
  if (t.tramas == 0) return Nada();  // no audio: dropped, the journal untouched

  diario::Diario& d = diario;
  const auto antes = std::tuple(d.indice, d.tramas_de_la_parte, d.tramas, d.ultima_senal_ms);
  const std::uint32_t indice = diario.indice;
  diario.indice += 1;
  diario.tramas_de_la_parte += t.tramas;
  diario.tramas += t.tramas;
  diario.ultima_senal_ms = comun::ahora_ms();
  if (auto r = diario.guardar(carpeta); !r) {
    std::tie(d.indice, d.tramas_de_la_parte, d.tramas, d.ultima_senal_ms) = antes;
    trozo = std::move(t);
    if (r.error().disco_lleno()) return Nada();
    return comun::fallo(r.error());
  }
  t.archivo.cerrar();
  const std::filesystem::path destino =
      t.ruta.parent_path() / fmt::format("{}-{}.webm", indice, t.capturado_en_ms);
  if (auto r = disco::renombrar(t.ruta, destino); !r) return comun::fallo(r.error());
  return Nada(TrozoSellado{diario.parte, indice, t.capturado_en_ms, std::uint64_t{t.tramas} * 20, t.bytes});
}

comun::Resultado<std::optional<TrozoSellado>> Escritor::rotar() {
  auto sellado = sellar();
  if (!sellado) return sellado;
  if (trozo) return comun::fallo(comun::Error{ENOSPC, "audio esperando sitio en el disco"});
  diario.parte += 1;
  diario.indice = 0;
  diario.tramas_de_la_parte = 0;
  if (auto r = diario.guardar(carpeta); !r) return comun::fallo(r.error());
  return sellado;
}

}  // namespace escritor
