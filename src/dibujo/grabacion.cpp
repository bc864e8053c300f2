/*
 * Builds a picture of a recording folder from its journal, its part folders and its chunk files,
 * and notes in plain words where they disagree. The journal is read first because the state given
 * to each chunk depends on it. Parts and chunks are then listed in order within fixed limits, and
 * each chunk gets its offset in the audio. Last come clamping of impossible times and the
 * comparison with the journal. Most trouble becomes a note and reading goes on; the call fails
 * when the folder cannot be listed or holds no recording.
 */
#include "dibujo/grabacion.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "comun/fd.h"
#include "control/publicado.h"
#include "control/proceso.h"
#include "dibujo/lectura.h"
#include "disco/leer.h"
#include "escritor/carpeta.h"
#include "escritor/nombres.h"
#include "motor/bloqueo.h"

namespace dibujo {

namespace fs = std::filesystem;
using comun::fallo;

std::string_view nombre_de(EstadoTrozo e) {
  switch (e) {
    case EstadoTrozo::Sellado: return "sellado";
    case EstadoTrozo::Abierto: return "abierto";
    case EstadoTrozo::SinRenombrar: return "sin-renombrar";
    case EstadoTrozo::FueraDelDiario: return "fuera-del-diario";
  }
  return "sellado";
}

// Peak level, not an average: a peak of 0.5 gives about -6 dBFS. Samples that are NaN lose the
// comparison in max and are ignored. Silence, an empty span and an infinite peak all give the
// floor of -120, which also avoids the logarithm of zero.
float dbfs(std::span<const float> muestras) {
  float pico = 0;
  for (float m : muestras) pico = std::max(pico, std::fabs(m));
  if (!(pico > 0) || !std::isfinite(pico)) return -120.0f;
  return std::max(-120.0f, 20.0f * std::log10(pico));
}

// Adds up every chunk that was read, whatever its state, so it can exceed what the journal counts
// as sealed.
std::uint64_t Grabacion::capturado_ms() const {
  std::uint64_t ms = 0;
  for (const Parte& p : partes)
    for (const Trozo& t : p.trozos) ms = sumar(ms, t.ms());
  return ms;
}

std::uint64_t Grabacion::sellado_ms() const {
  if (!diario) return 0;
  // A frame lasts 20 ms, so 150 frames give 3000 ms. The division tests for overflow before
  // multiplying, and a count too large gives the maximum instead of wrapping round.
  return diario->tramas > UINT64_MAX / 20 ? UINT64_MAX : diario->tramas * 20;
}

// Notes past the limit are counted but not stored, so a badly damaged folder cannot fill memory
// with text.
void Grabacion::avisar(std::string aviso) {
  if (avisos.size() < kAvisosMaximos) avisos.push_back(std::move(aviso));
  else ++avisos_de_mas;
}

namespace {

std::string duracion(std::uint64_t ms) {
  // Rounds down to whole seconds, and hours are not wrapped into days: 3661999 ms gives 1:01:01.
  return fmt::format("{}:{:02}:{:02}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
}

// Keeps in `v` the `cupo` smallest values offered by `menor` (a heap while offering, sorted by
// `terminar`): a folder of millions of names costs no more memory than `cupo` of them.
template <class T, class Menor>
struct Acotado {
  std::size_t cupo;
  Menor menor;
  std::vector<T> v;
  std::size_t de_mas = 0;

  void ofrecer(T x) {
    // With no room at all the heap is empty, and reading its front below would be undefined. This
    // happens once earlier parts have used up the chunk limit.
    if (cupo == 0) {
      ++de_mas;
      return;
    }
    // The front of the heap is the largest value kept. With room for two and 5, 3, 4 offered, 4 is
    // below 5 and replaces it, leaving 3 and 4 with one counted in de_mas. Either way exactly one
    // value is left out, so the count rises before the test.
    if (v.size() == cupo) {
      ++de_mas;
      if (!menor(x, v.front())) return;
      // Moves the largest to the back, where it is overwritten; push_heap below then restores the
      // heap.
      std::pop_heap(v.begin(), v.end(), menor);
      v.back() = std::move(x);
    } else {
      v.push_back(std::move(x));
    }
    std::push_heap(v.begin(), v.end(), menor);
  }
  // Sorts in ascending order and moves the values out, so it is to be called once, after the last
  // offer.
  std::vector<T> terminar() {
    std::sort_heap(v.begin(), v.end(), menor);
    return std::move(v);
  }
};

// Whether a file is sealed is judged by the form of its name, not by its content.
struct Archivo {
  escritor::NombreDeTrozo nombre;
  bool sellado;
  fs::path ruta;
};

// The path breaks ties between equal index and time, so the result does not depend on the order in
// which the directory is listed.
bool antes_que(const Archivo& a, const Archivo& b) {
  return std::tie(a.nombre.indice, a.nombre.capturado_en_ms, a.ruta) <
         std::tie(b.nombre.indice, b.nombre.capturado_en_ms, b.ruta);
}

// Folders with the same number end up side by side, which leer relies on to spot a duplicate.
bool parte_antes_que(const escritor::ParteEnDisco& a, const escritor::ParteEnDisco& b) {
  return std::tie(a.numero, a.ruta) < std::tie(b.numero, b.ruta);
}

// The part folders "p{n}" (not links), the first kPartesMaximas by number.
comun::Resultado<std::vector<escritor::ParteEnDisco>> partes_de(const fs::path& carpeta, Grabacion& g) {
  Acotado<escritor::ParteEnDisco, decltype(&parte_antes_que)> partes{kPartesMaximas, &parte_antes_que, {}};
  auto r = escritor::listar_carpeta(carpeta, [&](const fs::directory_entry& e) {
    auto n = escritor::numero_de_parte(e.path().filename().native());
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link to a directory does not count as one. An
    // entry whose status cannot be read is passed over.
    if (n && fs::is_directory(e.symlink_status(ec)) && !ec) partes.ofrecer({*n, e.path()});
  });
  if (!r) return fallo(r.error());
  if (partes.de_mas > 0)
    g.avisar(fmt::format("{} carpetas de parte más allá de las {} primeras: no se leen", partes.de_mas, kPartesMaximas));
  return partes.terminar();
}

// The chunk files of one part, the first `cupo` by index.
comun::Resultado<std::vector<Archivo>> archivos_de(const fs::path& parte, std::size_t cupo, std::size_t& de_mas) {
  Acotado<Archivo, decltype(&antes_que)> v{cupo, &antes_que, {}};
  auto r = escritor::listar_carpeta(parte, [&v](const fs::directory_entry& e) {
    const std::string nombre = e.path().filename().native();
    if (auto n = escritor::nombre_de_trozo_sellado(nombre)) v.ofrecer({*n, true, e.path()});
    else if (auto n = escritor::nombre_de_trozo_sin_sellar(nombre)) v.ofrecer({*n, false, e.path()});
  });
  if (!r) return fallo(r.error());
  // Adds to the caller's total, which runs across all parts and ends in a single note.
  de_mas += v.de_mas;
  return v.terminar();
}

// With the journal at part 2, index 3, chunk 2 of part 2 and everything in part 1 are counted. A
// .part file with index 3 in part 2 is the one being written; a sealed file with that index, or
// anything later, lies beyond the journal.
EstadoTrozo estado_de(const Archivo& a, std::uint32_t parte, const std::optional<diario::Diario>& d) {
  // With no journal to compare against, the file name alone decides.
  if (!d) return a.sellado ? EstadoTrozo::Sellado : EstadoTrozo::Abierto;
  const bool contado = parte < d->parte || (parte == d->parte && a.nombre.indice < d->indice);
  if (contado) return a.sellado ? EstadoTrozo::Sellado : EstadoTrozo::SinRenombrar;
  if (!a.sellado && parte == d->parte && a.nombre.indice == d->indice) return EstadoTrozo::Abierto;
  return EstadoTrozo::FueraDelDiario;
}

// Reads the chunks of one part, in order (their structure only: the levels come later).
void leer_parte(const escritor::ParteEnDisco& pd, const std::vector<Archivo>& archivos, Grabacion& g,
                Parte& parte) {
  // A chunk that cannot be read is noted and left out, so comparar may also report its index as
  // missing.
  for (const Archivo& a : archivos) {
    const std::string nombre = (pd.ruta.filename() / a.ruta.filename()).string();
    auto leido = leer_trozo(a.ruta);
    if (!leido) {
      g.avisar(fmt::format("{}: {}", nombre, leido.error().mensaje));
      continue;
    }
    if (!leido->normal) {
      g.avisar(fmt::format("{}: no es un archivo normal, no se lee", nombre));
      continue;
    }
    // A cut chunk is still kept, with the frames that could be read.
    if (leido->corte) g.avisar(fmt::format("{}: {}", nombre, *leido->corte));
    Trozo t;
    t.parte = pd.numero;
    t.indice = a.nombre.indice;
    t.capturado_en_ms = a.nombre.capturado_en_ms;
    t.archivo = nombre;
    t.ruta = a.ruta;
    t.estado = estado_de(a, pd.numero, g.diario);
    t.bytes = leido->bytes;
    t.bytes_validos = leido->bytes_validos;
    t.tramas = leido->tramas;
    parte.trozos.push_back(std::move(t));
  }
}

// The journal, only a regular file, never through a link, without waiting, and no longer than
// any journal could be.
void leer_diario(Grabacion& g) {
  const fs::path ruta = g.carpeta / diario::kNombre;
  struct stat st {};
  // lstat describes the name itself, so a link is seen as a link and is not opened below.
  if (::lstat(ruta.c_str(), &st) != 0) {
    g.avisar(errno == ENOENT ? "sin captura.json: sin diario, los trozos se dibujan tal como están"
                             : fmt::format("captura.json: {}", comun::Error::del_sistema(errno).mensaje));
    return;
  }
  comun::Fd fd;
  // The name may come to mean something else between lstat and open. O_NOFOLLOW refuses a link,
  // O_NONBLOCK keeps a FIFO from blocking the open, and fstat checks the file actually opened.
  if (S_ISREG(st.st_mode)) fd = comun::Fd(::open(ruta.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    g.avisar("captura.json no es un archivo normal: no se lee");
    return;
  }
  // One byte more than the limit tells a file of exactly the limit, which is accepted, from a
  // longer one.
  auto bytes = disco::leer_hasta(fd.get(), kDiarioMaximo + 1);
  if (!bytes) {
    g.avisar(fmt::format("captura.json: {}", bytes.error().mensaje));
    return;
  }
  if (bytes->size() > kDiarioMaximo) {
    g.avisar(fmt::format("captura.json tiene más de {} KiB: ningún diario es tan largo, no se lee", kDiarioMaximo >> 10));
    return;
  }
  // On a damaged journal g.diario stays empty, and the chunks are then treated as if there were
  // none.
  auto d = diario::Diario::leer(*bytes);
  if (!d) {
    g.avisar(fmt::format("captura.json dañado: {}", d.error().mensaje));
    return;
  }
  g.diario = std::move(*d);
}

// A wall-clock time or a length past kTiempoMaximoMs is clamped to it, with a note.
void acotar(std::uint64_t& ms, Grabacion& g, std::string_view que) {
  if (ms <= kTiempoMaximoMs) return;
  g.avisar(fmt::format("{}: {} ms es imposible (más allá del año 9999), se dibuja como {}", que, ms, kTiempoMaximoMs));
  ms = kTiempoMaximoMs;
}

// Changes only the copy in memory. It covers the start time, the gaps and the times taken from
// chunk names.
void acotar_tiempos(Grabacion& g) {
  if (g.diario) {
    acotar(g.diario->inicio_ms, g, "inicioMs de captura.json");
    for (diario::Hueco& h : g.diario->huecos) {
      acotar(h.posicion_ms, g, fmt::format("posicionMs del hueco {}", h.id));
      acotar(h.duracion_ms, g, fmt::format("duracionMs del hueco {}", h.id));
    }
  }
  for (Parte& p : g.partes)
    for (Trozo& t : p.trozos) acotar(t.capturado_en_ms, g, fmt::format("{}: la hora de su nombre", t.archivo));
}

// Whether the recorder that canal.json names is recording this folder: a live recorder of this
// user, holding this folder's lock open. canal.json outlives its recorder and may have been
// copied from another folder; the process it names may be recording elsewhere.
std::optional<std::uint32_t> grabador_en_curso(const fs::path& carpeta) {
  // The tests go from the file to the process to the lock, and each needs the one before. If it
  // cannot be established that the lock is open, the answer is no recorder.
  const auto c = control::cliente::leer_canal(carpeta);
  if (!c || !control::cliente::comprobar_grabador(*c)) return std::nullopt;
  const auto abierto = control::tiene_abierto(c->pid, carpeta / motor::kCerrojo);
  if (!abierto || !*abierto) return std::nullopt;
  return c->pid;
}

// Both ends are included, and desde must not exceed hasta.
std::string faltan(std::uint32_t parte, std::uint32_t desde, std::uint32_t hasta) {
  if (desde == hasta) return fmt::format("falta el trozo {} de la parte {}", desde, parte);
  return fmt::format("faltan los trozos {} a {} de la parte {}", desde, hasta, parte);
}

// Notes where the files and the journal disagree, as a crash leaves them.
void comparar(Grabacion& g) {
  std::uint64_t contadas = 0;
  for (const Parte& p : g.partes) {
    std::optional<std::uint32_t> anterior;
    for (const Trozo& t : p.trozos) {
      // Adds the frames of just those chunks the journal claims to count, to be compared with its
      // total further down.
      if (t.estado == EstadoTrozo::Sellado || t.estado == EstadoTrozo::SinRenombrar) contadas += t.tramas;
      if (t.cola_rota() > 0)
        g.avisar(fmt::format("{}: {} bytes al final no forman un cluster entero (escritura cortada)", t.archivo,
                             t.cola_rota()));
      if (t.tramas == 0) g.avisar(fmt::format("{}: sin audio utilizable ({} bytes)", t.archivo, t.bytes));
      if (anterior && t.indice == *anterior)
        g.avisar(fmt::format("{}: otro trozo con el índice {} en la misma parte", t.archivo, t.indice));
      // Indices start at 0 in each part. With files 0, 1 and 4, the expected index at the last one
      // is 2, so chunks 2 to 3 are reported.
      const std::uint32_t esperado = anterior ? *anterior + 1 : 0;
      // A duplicate is below the expected index and is not taken for a gap. Being greater also
      // means the index is at least 1, so subtracting 1 cannot wrap.
      if (t.indice > esperado) g.avisar(faltan(p.numero, esperado, t.indice - 1));
      anterior = t.indice;
      switch (t.estado) {
        case EstadoTrozo::Sellado: break;
        case EstadoTrozo::Abierto:
          // During a live recording an unsealed chunk is normal, so it is noted only when no
          // recorder is at work.
          if (g.actividad == Actividad::Parada)
            g.avisar(fmt::format("{}: trozo .part sin sellar, {} de audio que el diario aún no cuenta", t.archivo,
                                 duracion(t.ms())));
          break;
        case EstadoTrozo::SinRenombrar:
          g.avisar(fmt::format("{}: el diario ya lo cuenta pero sigue como .part (sellado interrumpido)", t.archivo));
          break;
        case EstadoTrozo::FueraDelDiario:
          g.avisar(fmt::format("{}: más allá de lo que dice el diario (el diario va por detrás)", t.archivo));
          break;
      }
    }
  }
  if (!g.diario) return;
  const diario::Diario& d = *g.diario;
  // The journal counts chunks 0 to indice - 1 of its current part: none of them may be missing.
  std::uint32_t hasta = 0;
  for (const Parte& p : g.partes)
    if (p.numero == d.parte && !p.trozos.empty()) hasta = p.trozos.back().indice + 1;
  // The loop above finds gaps between files; this finds those after the last one. With index 5 in
  // the journal and chunk 2 as the last file, 3 to 4 are missing. If the part has no chunks, hasta
  // stays 0 and the range starts there.
  if (d.indice > hasta) g.avisar(faltan(d.parte, hasta, d.indice - 1));
  // Compared in frames, so a difference too small to show in seconds is still noted.
  if (contadas != d.tramas)
    g.avisar(fmt::format("el diario cuenta {} de audio sellado; los archivos que cuenta tienen {}",
                         duracion(g.sellado_ms()), duracion(contadas * 20)));
  // An unsealed journal is expected while a recorder runs, so this depends on actividad having
  // been set before.
  if (d.estado != diario::Estado::Sealed && g.actividad == Actividad::Parada)
    g.avisar("grabación interrumpida: sin sellar y sin grabador en marcha (grabar --reanudar o sellar la terminan)");
  if (d.huerfana) g.avisar("se quedó huérfana: sin carcasa, el grabador la terminó por su cuenta");
}

}  // namespace

// The order matters: estado_de needs the journal when the chunks are read, and comparar needs the
// journal, the activity and the chunks.
comun::Resultado<Grabacion> leer(const fs::path& carpeta) {
  Grabacion g;
  g.carpeta = carpeta;
  std::error_code ec;
  if (!fs::is_directory(carpeta, ec))
    return fallo(comun::Error::texto(fmt::format("{}: no es una carpeta de grabación ({})", carpeta.string(),
                                                 ec ? ec.message() : "no es una carpeta")));
  leer_diario(g);
  auto ps = partes_de(carpeta, g);
  if (!ps) return fallo(comun::Error::texto(fmt::format("{}: {}", carpeta.string(), ps.error().mensaje)));
  // Without a recorder at work, actividad and pid keep their initial values.
  if (const auto pid = grabador_en_curso(carpeta)) {
    g.actividad = Actividad::EnCurso;
    g.pid = *pid;
  }

  std::size_t trozos = 0, de_mas = 0;
  for (const escritor::ParteEnDisco& pd : *ps) {
    // The list is sorted by number and then path, so looking at the last part added is enough, and
    // the first path is the one kept.
    if (!g.partes.empty() && g.partes.back().numero == pd.numero) {
      g.avisar(fmt::format("{}: otra carpeta de la parte {}, no se lee", pd.ruta.filename().string(), pd.numero));
      continue;
    }
    // The limit is shared by the whole recording: each part gets what the earlier ones left. The
    // subtraction cannot go below zero, as a part returns no more than it was given.
    auto as = archivos_de(pd.ruta, kTrozosMaximos - trozos, de_mas);
    if (!as) {
      g.avisar(fmt::format("{}: {}", pd.ruta.filename().string(), as.error().mensaje));
      continue;
    }
    trozos += as->size();
    Parte parte{pd.numero, {}};
    leer_parte(pd, *as, g, parte);
    // A part is added even when none of its chunks could be read.
    g.partes.push_back(std::move(parte));
  }
  if (de_mas > 0)
    g.avisar(fmt::format("{} trozos más allá de los {} primeros: no se leen", de_mas, kTrozosMaximos));
  std::uint64_t audio_ms = 0;
  for (Parte& p : g.partes)
    for (Trozo& t : p.trozos) {
      // Each chunk starts where the audio before it ends, across parts: lengths of 60000 and 45000
      // ms give starts of 0 and 60000. Gaps in the recording add nothing here.
      t.audio_desde_ms = audio_ms;
      audio_ms = sumar(audio_ms, t.ms());
    }

  bool hay_trozos = false;
  for (const Parte& p : g.partes) hay_trozos |= !p.trozos.empty();
  // Either one is enough: a journal without chunks, or chunks whose journal is missing or damaged.
  if (!g.diario && !hay_trozos)
    return fallo(comun::Error::texto(
        fmt::format("{}: no hay grabación (ni captura.json ni trozos p*/N-T.webm)", carpeta.string())));
  acotar_tiempos(g);
  comparar(g);
  return g;
}

}  // namespace dibujo
