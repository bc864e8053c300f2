#include "escritor/escaneo.h"

#include <algorithm>
#include <vector>

#include "webm/flujo.h"
#include "webm/lector.h"

namespace escritor {
namespace {

// Moves past a known-size payload that fits; false otherwise.
bool saltar(webm::Lector& l, const webm::Cabecera& c) {
  if (!c.tamano || *c.tamano > l.contenido.size() - l.pos) return false;
  l.pos += *c.tamano;
  return true;
}

// Blocks of the whole cluster whose payload is `carga`, or nothing when a child is broken.
std::optional<std::uint64_t> bloques(std::span<const std::uint8_t> carga, std::vector<std::span<const std::uint8_t>>* paquetes) {
  webm::Lector l{carga};
  std::uint64_t n = 0;
  while (l.pos < carga.size()) {
    auto c = l.cabecera();
    const std::size_t inicio = l.pos;
    if (!c || !saltar(l, *c)) return std::nullopt;
    if (c->id != webm::id::kBloqueSimple) continue;
    ++n;
    // Track, relative timecode and flags come first: 4 bytes as the writer frames them.
    if (paquetes) paquetes->push_back(*c->tamano >= 4 ? carga.subspan(inicio + 4, *c->tamano - 4) : carga.subspan(inicio, 0));
  }
  return n;
}

}  // namespace

// Info and Tracks may come in either order.
std::optional<std::size_t> fin_de_cabecera(std::span<const std::uint8_t> contenido) {
  webm::Lector l{contenido};
  auto ebml = l.cabecera();
  if (!ebml || ebml->id != webm::id::kEbml || !saltar(l, *ebml)) return std::nullopt;
  auto segmento = l.cabecera();
  if (!segmento || segmento->id != webm::id::kSegmento) return std::nullopt;
  bool info = false, pistas = false;
  while (!(info && pistas)) {
    auto c = l.cabecera();
    if (!c || !saltar(l, *c)) return std::nullopt;
    info |= c->id == webm::id::kInfo;
    pistas |= c->id == webm::id::kPistas;
  }
  return l.pos;
}

std::optional<Escaneo> escanear(std::span<const std::uint8_t> contenido) { return escanear(contenido, {}); }

std::optional<Escaneo> escanear(std::span<const std::uint8_t> contenido, const AlPaquete& al_paquete) {
  std::vector<std::span<const std::uint8_t>> paquetes;
  Escaneo e;
  static constexpr std::uint8_t kMagia[4] = {0x1A, 0x45, 0xDF, 0xA3};
  if (contenido.size() >= 4 && std::equal(kMagia, kMagia + 4, contenido.begin())) {
    auto h = fin_de_cabecera(contenido);
    if (!h) return std::nullopt;
    e.largo_valido = *h;
  }
  webm::Lector l{contenido, e.largo_valido};
  while (l.pos < contenido.size()) {
    auto c = l.cabecera();
    if (!c || c->id != webm::id::kCluster || !c->tamano || *c->tamano > contenido.size() - l.pos) break;
    paquetes.clear();
    auto n = bloques(contenido.subspan(l.pos, *c->tamano), al_paquete ? &paquetes : nullptr);
    if (!n) break;
    // Only a whole cluster's packets are handed on.
    for (auto p : paquetes) al_paquete(p);
    l.pos += *c->tamano;
    e.largo_valido = l.pos;
    e.tramas += *n;
  }
  return e;
}

}  // namespace escritor
