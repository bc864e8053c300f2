#include "dibujo/grabacion.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "comun/hilo_unido.h"
#include "control/cliente.h"
#include "escritor/carpeta.h"
#include "escritor/escaneo.h"
#include "escritor/nombres.h"
#include "opus/decodificador.h"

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

float dbfs(std::span<const float> muestras) {
  float pico = 0;
  for (float m : muestras) pico = std::max(pico, std::fabs(m));
  if (!(pico > 0) || !std::isfinite(pico)) return -120.0f;
  return std::max(-120.0f, 20.0f * std::log10(pico));
}

std::uint64_t Grabacion::capturado_ms() const {
  std::uint64_t ms = 0;
  for (const Parte& p : partes)
    for (const Trozo& t : p.trozos) ms += t.ms();
  return ms;
}

std::uint64_t Grabacion::sellado_ms() const { return diario ? diario->tramas * 20 : 0; }

namespace {

std::string duracion(std::uint64_t ms) {
  return fmt::format("{}:{:02}:{:02}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
}

struct Archivo {
  escritor::NombreDeTrozo nombre;
  bool sellado;
  fs::path ruta;
};

comun::Resultado<std::vector<Archivo>> archivos_de(const fs::path& parte) {
  std::vector<Archivo> v;
  auto r = escritor::listar_carpeta(parte, [&v](const fs::directory_entry& e) {
    const std::string nombre = e.path().filename().native();
    if (auto n = escritor::nombre_de_trozo_sellado(nombre)) v.push_back({*n, true, e.path()});
    else if (auto n = escritor::nombre_de_trozo_sin_sellar(nombre)) v.push_back({*n, false, e.path()});
  });
  if (!r) return fallo(r.error());
  std::sort(v.begin(), v.end(), [](const Archivo& a, const Archivo& b) {
    return std::tie(a.nombre.indice, a.nombre.capturado_en_ms, a.ruta) <
           std::tie(b.nombre.indice, b.nombre.capturado_en_ms, b.ruta);
  });
  return v;
}

EstadoTrozo estado_de(const Archivo& a, std::uint32_t parte, const std::optional<diario::Diario>& d) {
  if (!d) return a.sellado ? EstadoTrozo::Sellado : EstadoTrozo::Abierto;
  const bool contado = parte < d->parte || (parte == d->parte && a.nombre.indice < d->indice);
  if (contado) return a.sellado ? EstadoTrozo::Sellado : EstadoTrozo::SinRenombrar;
  if (!a.sellado && parte == d->parte && a.nombre.indice == d->indice) return EstadoTrozo::Abierto;
  return EstadoTrozo::FueraDelDiario;
}

// Decodes the packets of one part's chunks in order: its frames' levels into each chunk.
struct Decodificacion {
  opus::Decodificador decodificador;
  std::array<float, opus::kMuestrasMaximas> muestras{};
  std::uint64_t fallidos = 0;

  void paquete(std::span<const std::uint8_t> p, std::vector<float>& niveles) {
    const int n = decodificador.decodificar(p, muestras);
    if (n < 0) {
      ++fallidos;
      niveles.push_back(-120.0f);
      return;
    }
    niveles.push_back(dbfs(std::span<const float>(muestras.data(), static_cast<std::size_t>(n))));
  }
};

// Reads and decodes the chunks of one part, in order.
void leer_parte(const escritor::ParteEnDisco& pd, const std::vector<Archivo>& archivos,
                const std::optional<diario::Diario>& d, Decodificacion& decodificacion, Parte& parte,
                std::vector<std::string>& avisos) {
  for (const Archivo& a : archivos) {
    const std::string nombre = (pd.ruta.filename() / a.ruta.filename()).string();
    auto leido = escritor::leer_trozo(a.ruta);
    if (!leido) {
      avisos.push_back(fmt::format("{}: {}", nombre, leido.error().mensaje));
      continue;
    }
    if (!leido->normal) {
      avisos.push_back(fmt::format("{}: no es un archivo normal, no se lee", nombre));
      continue;
    }
    if (leido->cortado) avisos.push_back(fmt::format("{}: demasiado grande, solo se lee el principio", nombre));
    Trozo t;
    t.parte = pd.numero;
    t.indice = a.nombre.indice;
    t.capturado_en_ms = a.nombre.capturado_en_ms;
    t.archivo = nombre;
    t.estado = estado_de(a, pd.numero, d);
    t.bytes = leido->bytes.size();
    const auto* datos = reinterpret_cast<const std::uint8_t*>(leido->bytes.data());
    const auto e = escritor::escanear(std::span(datos, leido->bytes.size()),
                                      [&](std::span<const std::uint8_t> p) { decodificacion.paquete(p, t.niveles); });
    if (e) {
      t.bytes_validos = e->largo_valido;
      t.tramas = e->tramas;
    }
    parte.trozos.push_back(std::move(t));
  }
}

void leer_diario(Grabacion& g) {
  struct stat st;
  const fs::path ruta = g.carpeta / diario::kNombre;
  if (::lstat(ruta.c_str(), &st) != 0) {
    g.avisos.push_back(errno == ENOENT ? "sin captura.json: sin diario, los trozos se dibujan tal como están"
                                       : fmt::format("captura.json: {}", comun::Error::del_sistema(errno).mensaje));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    g.avisos.push_back("captura.json no es un archivo normal: no se lee");
    return;
  }
  auto d = diario::Diario::cargar(g.carpeta);
  if (!d) {
    g.avisos.push_back(fmt::format("captura.json dañado: {}", d.error().mensaje));
    return;
  }
  g.diario = std::move(*d);
}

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
      if (t.estado == EstadoTrozo::Sellado || t.estado == EstadoTrozo::SinRenombrar) contadas += t.tramas;
      if (t.cola_rota() > 0)
        g.avisos.push_back(fmt::format("{}: {} bytes al final no forman un cluster entero (escritura cortada)",
                                       t.archivo, t.cola_rota()));
      if (t.tramas == 0) g.avisos.push_back(fmt::format("{}: sin audio utilizable ({} bytes)", t.archivo, t.bytes));
      if (anterior && t.indice == *anterior)
        g.avisos.push_back(fmt::format("{}: otro trozo con el índice {} en la misma parte", t.archivo, t.indice));
      const std::uint32_t esperado = anterior ? *anterior + 1 : 0;
      if (t.indice > esperado) g.avisos.push_back(faltan(p.numero, esperado, t.indice - 1));
      anterior = t.indice;
      switch (t.estado) {
        case EstadoTrozo::Sellado: break;
        case EstadoTrozo::Abierto:
          if (g.actividad == Actividad::Parada)
            g.avisos.push_back(fmt::format("{}: trozo .part sin sellar, {} de audio que el diario aún no cuenta",
                                           t.archivo, duracion(t.ms())));
          break;
        case EstadoTrozo::SinRenombrar:
          g.avisos.push_back(fmt::format("{}: el diario ya lo cuenta pero sigue como .part (sellado interrumpido)",
                                         t.archivo));
          break;
        case EstadoTrozo::FueraDelDiario:
          g.avisos.push_back(fmt::format("{}: más allá de lo que dice el diario (el diario va por detrás)", t.archivo));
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
  if (d.indice > hasta) g.avisos.push_back(faltan(d.parte, hasta, d.indice - 1));
  if (contadas != d.tramas)
    g.avisos.push_back(fmt::format("el diario cuenta {} de audio sellado; los archivos que cuenta tienen {}",
                                   duracion(d.tramas * 20), duracion(contadas * 20)));
  if (d.estado != diario::Estado::Sealed && g.actividad == Actividad::Parada)
    g.avisos.push_back(
        "grabación interrumpida: sin sellar y sin grabador en marcha (grabar --reanudar o sellar la terminan)");
  if (d.huerfana) g.avisos.push_back("se quedó huérfana: sin carcasa, el grabador la terminó por su cuenta");
}

}  // namespace

comun::Resultado<Grabacion> leer(const fs::path& carpeta) {
  Grabacion g;
  g.carpeta = carpeta;
  std::error_code ec;
  if (!fs::is_directory(carpeta, ec))
    return fallo(comun::Error::texto(fmt::format("{}: no es una carpeta de grabación ({})", carpeta.string(),
                                                 ec ? ec.message() : "no es una carpeta")));
  auto ps = escritor::partes_en_disco(carpeta);
  if (!ps) return fallo(comun::Error::texto(fmt::format("{}: {}", carpeta.string(), ps.error().mensaje)));
  leer_diario(g);

  // A live recorder publishes its channel (only a regular file is read: nothing planted hangs us).
  if (auto c = control::cliente::leer_canal(carpeta); c && control::cliente::comprobar_grabador(*c)) {
    g.actividad = Actividad::EnCurso;
    g.pid = c->pid;
  }

  // Each part is a stream of its own: the parts are read and decoded side by side, one thread
  // and one decoder each, as many at a time as there are processors.
  struct Trabajo {
    escritor::ParteEnDisco en_disco;
    std::vector<Archivo> archivos;
    Parte parte;
    std::vector<std::string> avisos;
    std::uint64_t fallidos = 0;
  };
  std::vector<Trabajo> trabajos;
  for (const escritor::ParteEnDisco& pd : *ps) {
    if (!trabajos.empty() && trabajos.back().en_disco.numero == pd.numero) {
      g.avisos.push_back(fmt::format("{}: otra carpeta de la parte {}, no se lee", pd.ruta.filename().string(),
                                     pd.numero));
      continue;
    }
    auto as = archivos_de(pd.ruta);
    if (!as) {
      g.avisos.push_back(fmt::format("{}: {}", pd.ruta.filename().string(), as.error().mensaje));
      continue;
    }
    trabajos.push_back({pd, std::move(*as), Parte{pd.numero, {}}, {}, 0});
  }
  std::atomic<std::size_t> siguiente = 0;
  std::string error_opus;
  std::mutex cerrojo_error;  // guards error_opus only
  const auto trabajar = [&] {
    auto dec = opus::Decodificador::nuevo();
    if (!dec) {
      std::lock_guard l(cerrojo_error);
      error_opus = dec.error();
      return;
    }
    Decodificacion decodificacion{std::move(*dec)};
    for (std::size_t i; (i = siguiente++) < trabajos.size();) {
      Trabajo& w = trabajos[i];
      decodificacion.decodificador.reiniciar();
      decodificacion.fallidos = 0;
      leer_parte(w.en_disco, w.archivos, g.diario, decodificacion, w.parte, w.avisos);
      w.fallidos = decodificacion.fallidos;
    }
  };
  const std::size_t n_hilos =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(1, trabajos.size()));
  {
    std::vector<comun::HiloUnido> hilos;
    for (std::size_t i = 1; i < n_hilos; ++i) hilos.emplace_back(trabajar);
    trabajar();
  }
  if (!error_opus.empty()) return fallo(comun::Error::texto(fmt::format("opus: {}", error_opus)));
  std::uint64_t audio_ms = 0, fallidos = 0;
  for (Trabajo& w : trabajos) {
    for (Trozo& t : w.parte.trozos) {
      t.audio_desde_ms = audio_ms;
      audio_ms += t.ms();
    }
    g.avisos.insert(g.avisos.end(), w.avisos.begin(), w.avisos.end());
    fallidos += w.fallidos;
    g.partes.push_back(std::move(w.parte));
  }
  if (fallidos > 0) g.avisos.push_back(fmt::format("{} paquetes Opus no se pudieron decodificar", fallidos));

  bool hay_trozos = false;
  for (const Parte& p : g.partes) hay_trozos |= !p.trozos.empty();
  if (!g.diario && !hay_trozos)
    return fallo(comun::Error::texto(
        fmt::format("{}: no hay grabación (ni captura.json ni trozos p*/N-T.webm)", carpeta.string())));
  comparar(g);
  return g;
}

}  // namespace dibujo
