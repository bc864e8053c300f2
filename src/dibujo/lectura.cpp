/*
 * Walks a chunk file from its start, past an optional stream header and then cluster by cluster,
 * until one is torn, is not a cluster or breaks a limit. Each cluster's first 16 bytes are read
 * alone to learn its size; only then is the whole of it loaded into the one reused buffer. System
 * errors are returned, while bad content just ends the walk and keeps what was counted before it.
 */
#include "dibujo/lectura.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "comun/fd.h"
#include "escritor/carpeta.h"
#include "webm/flujo.h"
#include "webm/lector.h"

namespace dibujo {

namespace {

using comun::fallo;

// Up to `n` bytes at `desde` into `destino`: fewer only at the end of the file.
comun::Resultado<std::size_t> leer_en(int fd, std::uint64_t desde, std::uint8_t* destino, std::size_t n) {
  std::size_t leidos = 0;
  while (leidos < n) {
    // The offset moves with leidos, so a short read resumes where it stopped, and a call
    // interrupted by a signal is repeated.
    const ssize_t r = ::pread(fd, destino + leidos, n - leidos, static_cast<off_t>(desde + leidos));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fallo(comun::Error::del_sistema(errno));
    if (r == 0) break;
    leidos += static_cast<std::size_t>(r);
  }
  return leidos;
}

}  // namespace

comun::Resultado<LecturaDeTrozo> leer_trozo(const std::filesystem::path& ruta, std::uint64_t tramas_maximas,
                                            const escritor::AlPaquete& al_paquete) {
  LecturaDeTrozo l;
  auto a = escritor::abrir_normal(ruta);
  if (!a) return fallo(a.error());
  if (!*a) {
    l.normal = false;
    return l;
  }
  const comun::Fd& fd = (*a)->fd;
  const struct stat& st = (*a)->st;
  l.bytes = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint64_t fin = std::min(l.bytes, escritor::kLargoMaximoTrozo);
  if (l.bytes > fin) l.corte = "demasiado grande, solo se lee el principio";

  std::vector<std::uint8_t> buffer(kClusterMaximo);
  // The stream header of a part's first chunk: 169 bytes as the writer makes it.
  static constexpr std::uint8_t kMagia[4] = {0x1A, 0x45, 0xDF, 0xA3};
  auto n = leer_en(fd.get(), 0, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(fin, kClusterMaximo)));
  if (!n) return fallo(n.error());
  if (*n >= 4 && std::equal(kMagia, kMagia + 4, buffer.begin())) {
    const auto cabecera = escritor::fin_de_cabecera(std::span(buffer.data(), *n));
    // Without a found end of the header, bytes_validos stays 0 and the whole file counts as tail.
    if (!cabecera) return l;
    l.bytes_validos = *cabecera;
  }

  // Then whole clusters, each read and checked on its own.
  for (std::uint64_t pos = l.bytes_validos; pos < fin;) {
    std::array<std::uint8_t, 16> inicio{};
    auto m = leer_en(fd.get(), pos, inicio.data(), static_cast<std::size_t>(std::min<std::uint64_t>(16, fin - pos)));
    if (!m) return fallo(m.error());
    webm::Lector lector{std::span(inicio.data(), *m)};
    const auto c = lector.cabecera();
    if (!c || c->id != webm::id::kCluster || !c->tamano) break;
    // Subtracting from the limit keeps a huge declared size from overflowing a sum; past this
    // check, largo fits in buffer.
    if (*c->tamano > kClusterMaximo - lector.pos) {
      l.corte = fmt::format("un cluster de {} bytes en el byte {}: el grabador no los hace tan grandes",
                            *c->tamano, pos);
      break;
    }
    const std::size_t largo = lector.pos + static_cast<std::size_t>(*c->tamano);
    if (largo > fin - pos) break;  // cut mid-write
    m = leer_en(fd.get(), pos, buffer.data(), largo);
    if (!m) return fallo(m.error());
    if (*m < largo) break;  // shorter since
    const std::span<const std::uint8_t> cluster(buffer.data(), largo);
    const auto e = escritor::escanear(cluster);
    if (!e || e->largo_valido != largo) break;
    if (e->tramas > kBloquesPorCluster) {
      l.corte = fmt::format("un cluster de {} tramas en el byte {}: el grabador pone {} como mucho", e->tramas, pos,
                            kBloquesPorCluster);
      break;
    }
    // l.tramas never exceeds tramas_maximas, so the subtraction cannot wrap. With 500 allowed and
    // 480 counted, a cluster of 50 is refused whole. A caller's own lower limit ends the reading
    // without a corte.
    if (e->tramas > tramas_maximas - l.tramas) {
      if (tramas_maximas == kTramasMaximasPorTrozo)
        l.corte = fmt::format("más de {} tramas: el grabador no pone tantas en un trozo", kTramasMaximasPorTrozo);
      break;
    }
    // Packets are handed over in a second scan, after the checks, so none from a refused cluster
    // reaches the caller.
    if (al_paquete) escritor::escanear(cluster, al_paquete);
    l.tramas += e->tramas;
    pos += largo;
    l.bytes_validos = pos;
  }
  return l;
}

}  // namespace dibujo
