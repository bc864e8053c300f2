// Sealing a chunk (the journal counts it, then it loses ".part") and starting a new part.
#include <tuple>

#include <fmt/format.h>

#include "comun/reloj.h"
#include "disco/atomico.h"
#include "escritor/escritor.h"

namespace escritor {

namespace {

// A rename that happened, but whose folder sync did not, is done once the folder syncs.
bool renombrar_de_nuevo(const Renombre& r) {
  std::error_code ec;
  if (!std::filesystem::exists(r.origen, ec) && std::filesystem::exists(r.destino, ec))
    return disco::sincronizar_carpeta(r.destino.parent_path()).has_value();
  return disco::renombrar(r.origen, r.destino).has_value();
}

}  // namespace

comun::Resultado<std::optional<TrozoSellado>> Escritor::sellar() {
  using Nada = std::optional<TrozoSellado>;
  std::erase_if(renombres_pendientes, renombrar_de_nuevo);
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
  if (auto r = disco::renombrar(t.ruta, destino); !r) {
    // The journal counts the chunk: it is sealed, whatever its file is called for now. Only a
    // full disk is waited out here; any other failure is reported, and resumption ends the seal.
    if (!r.error().disco_lleno()) return comun::fallo(r.error());
    renombres_pendientes.push_back({t.ruta, destino});
  }
  return Nada(TrozoSellado{diario.parte, indice, t.capturado_en_ms, std::uint64_t{t.tramas} * 20, t.bytes});
}

comun::Resultado<std::optional<TrozoSellado>> Escritor::rotar() {
  auto sellado = sellar();
  if (!sellado) return sellado;
  if (trozo) return comun::fallo(comun::Error{ENOSPC, "audio esperando sitio en el disco"});
  if (auto r = empezar_parte(); !r) return comun::fallo(r.error());
  return sellado;
}

comun::Resultado<void> Escritor::empezar_parte() {
  // Undone when the save fails: audio written into a part the journal on disk does not know
  // would be neither counted nor found after a crash. The recording goes on in this part.
  const auto antes = std::tuple(diario.parte, diario.indice, diario.tramas_de_la_parte);
  diario.parte += 1;
  diario.indice = 0;
  diario.tramas_de_la_parte = 0;
  if (auto r = diario.guardar(carpeta); !r) {
    std::tie(diario.parte, diario.indice, diario.tramas_de_la_parte) = antes;
    return r;
  }
  return {};
}

}  // namespace escritor
