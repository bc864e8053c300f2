// Taking up a folder left behind: every ".part" chunk cut back to whole clusters, the seals that
// a crash interrupted finished, the current chunk reopened, chunks without audio deleted. The
// journal is trusted for what was sealed and is not changed here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "disco/atomico.h"
#include "disco/leer.h"
#include "disco/sincronizar.h"
#include "escritor/carpeta.h"
#include "escritor/escaneo.h"
#include "escritor/escritor.h"
#include "escritor/nombres.h"

namespace escritor {

namespace fs = std::filesystem;

namespace {

using comun::fallo;

comun::Error del_sistema(int codigo) { return comun::Error::del_sistema(codigo); }

// The parsed numbers travel with the path, so that sorting and the comparison with the journal use
// values, not text.
struct Candidato {
  NombreDeTrozo nombre;
  fs::path ruta;
};

// Files "{i}-{t}.webm.part" of one part, by index, capture time, then path.
comun::Resultado<std::vector<Candidato>> sin_sellar(const fs::path& parte) {
  std::vector<Candidato> v;
  auto r = listar_carpeta(parte, [&v](const fs::directory_entry& e) {
    if (auto n = nombre_de_trozo_sin_sellar(e.path().filename().native())) v.push_back({*n, e.path()});
  });
  if (!r) return fallo(r.error());
  std::sort(v.begin(), v.end(), [](const Candidato& a, const Candidato& b) {
    // Numeric order puts chunk 2 before chunk 10, which a sort by path alone would not. The
    // reports in `sellados` follow it within a part.
    return std::tie(a.nombre.indice, a.nombre.capturado_en_ms, a.ruta) <
           std::tie(b.nombre.indice, b.nombre.capturado_en_ms, b.ruta);
  });
  return v;
}

comun::Resultado<void> borrar(const fs::path& ruta) {
  if (::unlink(ruta.c_str()) != 0) return fallo(del_sistema(errno));
  return {};
}

// Succeeds only once the new length is synced and the descriptor closed without error, because the
// caller then takes `largo` as the durable length. A symbolic link as the last component fails to
// open.
comun::Resultado<void> recortar(const fs::path& ruta, std::uint64_t largo) {
  comun::Fd fd(::open(ruta.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fallo(del_sistema(errno));
  if (::ftruncate(fd.get(), static_cast<off_t>(largo)) != 0) return fallo(del_sistema(errno));
  if (auto r = disco::sincronizar(fd.get()); !r) return r;
  if (fd.cerrar() != 0) return fallo(del_sistema(errno));
  return {};
}

}  // namespace

// Loads the journal first, since its part and index decide what becomes of each chunk. An error
// ends the call at once and returns no writer, but cuts, deletions and renames already made stay
// on disk. A later call no longer meets the renamed chunks as ".part", so it does not report them
// again.
comun::Resultado<Reanudado> Escritor::reanudar(const fs::path& carpeta, std::uint16_t preskip,
                                               std::uint64_t ahora_ms) {
  auto d = diario::Diario::cargar(carpeta);
  if (!d) return fallo(d.error());
  Reanudado res;
  Escritor& e = res.escritor;
  e.carpeta = carpeta;
  e.diario = std::move(*d);
  e.preskip = preskip;
  // `sellar` saves the journal with the index already advanced, so `ji` is the first index of part
  // `jp` not yet counted.
  const std::uint32_t jp = e.diario.parte, ji = e.diario.indice;

  auto ps = partes_en_disco(carpeta);
  if (!ps) return fallo(ps.error());
  for (const ParteEnDisco& p : *ps) {
    auto cs = sin_sellar(p.ruta);
    if (!cs) return fallo(cs.error());
    for (const Candidato& c : *cs) {
      auto leido = leer_trozo(c.ruta);
      if (!leido) return fallo(leido.error());
      const std::string nombre = (p.ruta.filename() / c.ruta.filename()).string();
      if (!leido->normal) {
        res.notas.push_back(fmt::format("trozo {} no es un archivo normal: se deja", nombre));
        continue;
      }
      if (leido->cortado)
        res.notas.push_back(fmt::format("trozo {} pasa de {} bytes: solo se lee hasta ahí", nombre, kLargoMaximoTrozo));
      const std::string& bytes = leido->bytes;
      const auto escaneo = escanear({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      // Decided before looking at the journal's position, so a chunk without audio is deleted
      // whatever its part and index.
      if (!escaneo || escaneo->tramas == 0) {  // no usable header, or no audio
        if (auto r = borrar(c.ruta); !r) return fallo(r.error());
        continue;
      }
      const std::uint64_t v = escaneo->largo_valido;
      const auto tramas = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(escaneo->tramas, std::numeric_limits<std::uint32_t>::max()));
      // Must come before the reopening or the rename: appending after a torn cluster would leave
      // broken bytes in the middle, where a scan stops and loses all that follows.
      if (v < bytes.size()) {
        if (auto r = recortar(c.ruta, v); !r) return fallo(r.error());
      }
      const std::uint32_t i = c.nombre.indice;
      if (p.numero == jp && i == ji) {
        comun::Fd fd(::open(c.ruta.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return fallo(del_sistema(errno));
        // `v` becomes the durable length, the one `escribir` cuts back to when a write fails.
        e.trozo = TrozoAbierto{c.ruta, c.nombre.capturado_en_ms, v, std::move(fd), tramas};
        // Two files can share this index with different capture times. The later one replaces the
        // earlier as open chunk, and must not inherit its gap if its own modification time is
        // unknown.
        res.desde_ms.reset();
        if (leido->modificado_ms) {
          const auto m = static_cast<std::uint64_t>(*leido->modificado_ms);
          // A clock set back would make the unsigned subtraction wrap, so the gap is then 0.
          res.desde_ms = ahora_ms > m ? ahora_ms - m : 0;
        }
      } else if (p.numero < jp || (p.numero == jp && i < ji)) {
        // With the journal at part 2, index 3, chunk 2 of part 2 and every chunk of part 1 come
        // here, chunk 3 is reopened and chunk 4 stays. The journal was saved before the rename, so
        // only the rename is missing.
        const fs::path destino = p.ruta / fmt::format("{}-{}.webm", i, c.nombre.capturado_en_ms);
        if (auto r = disco::renombrar(c.ruta, destino); !r) return fallo(r.error());
        // Each frame lasts 20 ms, so a full chunk of 500 reports 10000.
        res.sellados.push_back(TrozoSellado{p.numero, i, c.nombre.capturado_en_ms, std::uint64_t{tramas} * 20, v});
      }
      // Beyond the journal's position: left as it is, beyond the cut.
    }
  }
  return res;
}

}  // namespace escritor
