// Frames into clusters, clusters into the queue, the queue onto the disk.
#include <unistd.h>

#include <fmt/format.h>

#include "escritor/escritor.h"
#include "ids/ids.h"
#include "webm/flujo.h"

namespace escritor {

std::uint64_t Escritor::tramas_sin_sellar() const {
  return tramas_retenidas + (trozo ? trozo->tramas : 0) + (cluster ? cluster_tramas : 0);
}

// Per frame this allocates nothing: the block goes into the cluster buffer's reserved room.
// One buffer per closed cluster (once a second) is the only allocation.
comun::Resultado<std::optional<TrozoSellado>> Escritor::agregar_trama(std::span<const std::uint8_t> paquete,
                                                                     std::uint64_t ahora_ms) {
  if (retenidos.size() >= kRetenidosMaximos) {
    if (!volcar_retenidos()) return comun::fallo(comun::Error{ENOSPC, "disco lleno y memoria agotada"});
  }
  if (!trozo) {
    TrozoAbierto t;
    t.ruta = carpeta / fmt::format("p{}", diario.parte) / fmt::format("{}-{}.webm.part", diario.indice, ahora_ms);
    t.capturado_en_ms = ahora_ms;
    trozo = std::move(t);
  }
  if (!cluster) {
    cluster.emplace().reserve(kCapacidadCluster);
    cluster_ms = (diario.tramas_de_la_parte + tramas_retenidas + trozo->tramas) * webm::kMsPorTrama;
    cluster_tramas = 0;
  }
  webm::anadir_bloque(*cluster, cluster_tramas, paquete);
  cluster_tramas += 1;
  const bool cluster_cerrado = cluster_tramas >= webm::kTramasPorCluster;
  if (cluster_cerrado) {
    if (auto r = volcar_cluster(); !r) return comun::fallo(r.error());
  }
  // While the disk is full (clusters queued), try to seal only when a cluster has just closed:
  // sealing closes the cluster under construction, and doing that on every packet would queue
  // one-frame clusters and use up the 30 minutes of memory in 36 seconds.
  if (tramas_sin_sellar() >= kTramasPorTrozo && (retenidos.empty() || cluster_cerrado)) return sellar();
  return std::optional<TrozoSellado>();
}

comun::Resultado<void> Escritor::volcar_cluster() {
  std::optional<webm::Bytes> bloques = std::exchange(cluster, std::nullopt);
  if (!bloques || cluster_tramas == 0) return {};
  webm::Bytes entrada;
  if (diario.indice == 0 && tramas_retenidas == 0 && trozo && trozo->tramas == 0) {
    // The first audio of the part's stream: it opens with the stream header.
    entrada = webm::cabecera_de_flujo(ids::aleatorio(), preskip);
  }
  const webm::Bytes c = webm::cluster(cluster_ms, *bloques);
  entrada.insert(entrada.end(), c.begin(), c.end());
  retenidos.push_back(Retenido{std::move(entrada), cluster_tramas});
  tramas_retenidas += cluster_tramas;
  cluster_tramas = 0;
  auto r = volcar_retenidos();
  if (!r && r.error().disco_lleno()) return {};  // the audio stays queued until space returns
  return r;
}

comun::Resultado<void> Escritor::volcar_retenidos() {
  while (!retenidos.empty()) {
    // Written from the queue itself: a failed write leaves the entry in place, nothing is lost.
    const Retenido& frente = retenidos.front();
    auto r = escribir(frente.bytes);
    if (!r) {
      if (!r.error().disco_lleno() || reserva_liberada) return r;
      reserva_liberada = true;
      ::unlink((carpeta / kReserva).c_str());
      r = escribir(frente.bytes);
      if (!r) return r;
    }
    trozo->tramas += frente.tramas;
    trozo->bytes += frente.bytes.size();
    tramas_retenidas -= frente.tramas;
    retenidos.pop_front();
  }
  return {};
}

}  // namespace escritor
