// The checks on one cut state: what "sellar" makes of it, and what a resumed run makes of a copy.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apagon/campana.h"
#include "apoyo/grabacion.h"
#include "apoyo/linea.h"
#include "apoyo/proceso.h"
#include "diario/diario.h"
#include "escritor/escaneo.h"

namespace apagon {

namespace fs = std::filesystem;

namespace {

// What a cut may take on top of the clusters held in memory while the disk refuses space: the
// cluster under construction (up to 49 frames), or, while it is being written and synced, the
// whole closed cluster (50 frames). The frame being produced is not yet in the capture position.
constexpr std::int64_t kClusterAbiertoMs = 50 * 20;

// A skip in the test code (or a missing second) has to sit this close to a pause or a gap.
constexpr double kCercaMs = 1500.0;

struct Trozo {
  std::uint32_t indice = 0;
  std::string ruta;
};

// The sealed chunks of one part folder by index, and its leftover ".part" files.
struct Parte {
  std::vector<Trozo> sellados;
  std::vector<Trozo> abiertos;
};

Parte listar(const fs::path& carpeta) {
  Parte p;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(carpeta, ec)) {
    const std::string n = e.path().filename().string();
    const bool abierto = n.ends_with(".webm.part");
    if (!abierto && !n.ends_with(".webm")) continue;
    (abierto ? p.abiertos : p.sellados).push_back({static_cast<std::uint32_t>(std::stoul(n)), e.path().string()});
  }
  auto orden = [](const Trozo& a, const Trozo& b) { return a.indice < b.indice; };
  std::sort(p.sellados.begin(), p.sellados.end(), orden);
  std::sort(p.abiertos.begin(), p.abiertos.end(), orden);
  return p;
}

// Whole files, sealed chunks counted, every part decoded; the decoded audio of all parts in order.
struct Carpeta {
  std::vector<std::string> fallos;
  std::optional<diario::Diario> diario;
  std::vector<float> audio;
};

Carpeta revisar(const fs::path& carpeta, const fs::path& temporal) {
  Carpeta r;
  auto falla = [&](std::string f) { r.fallos.push_back(std::move(f)); };
  auto d = diario::Diario::cargar(carpeta);
  if (!d) {
    falla("diario tras sellar: " + d.error().mensaje);
    return r;
  }
  r.diario = *d;
  if (d->estado != diario::Estado::Sealed) falla("el diario no quedó Sealed");
  std::uint64_t total = 0;
  for (std::uint32_t p = 1; p <= d->parte; ++p) {
    const Parte parte = listar(carpeta / fmt::format("p{}", p));
    for (const auto& t : parte.abiertos) {
      if (p < d->parte || t.indice < d->indice) falla("queda " + t.ruta);
    }
    std::uint64_t tramas = 0;
    for (std::size_t i = 0; i < parte.sellados.size(); ++i) {
      const Trozo& t = parte.sellados[i];
      if (t.indice != i) falla(fmt::format("p{}: falta el trozo {} (hay {})", p, i, t.ruta));
      const std::string bytes = apoyo::leer_archivo(t.ruta);
      const auto e = escritor::escanear({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      if (!e || e->largo_valido != bytes.size() || e->tramas == 0) {
        falla(fmt::format("{}: no está entero ({} de {} bytes)", t.ruta, e ? e->largo_valido : 0, bytes.size()));
        continue;
      }
      const bool con_cabecera = bytes.size() >= 4 && std::memcmp(bytes.data(), "\x1a\x45\xdf\xa3", 4) == 0;
      if (con_cabecera != (t.indice == 0)) falla(t.ruta + ": cabecera de flujo donde no toca");
      tramas += e->tramas;
    }
    if (p == d->parte) {
      if (parte.sellados.size() != d->indice)
        falla(fmt::format("p{}: {} trozos sellados, el diario cuenta {}", p, parte.sellados.size(), d->indice));
      if (tramas != d->tramas_de_la_parte)
        falla(fmt::format("p{}: {} tramas, el diario cuenta {}", p, tramas, d->tramas_de_la_parte));
    }
    total += tramas;
    if (parte.sellados.empty()) continue;
    std::vector<std::string> rutas;
    for (const auto& t : parte.sellados) rutas.push_back(t.ruta);
    const auto audio = apoyo::decodificar_limpio(rutas, temporal.string());
    if (!audio.error.empty()) falla(fmt::format("p{} no se decodifica: {}", p, audio.error));
    const double esperado = static_cast<double>(tramas) * 960.0;
    if (std::abs(static_cast<double>(audio.muestras.size()) - esperado) > 960.0)
      falla(fmt::format("p{}: {} muestras decodificadas para {} tramas", p, audio.muestras.size(), tramas));
    r.audio.insert(r.audio.end(), audio.muestras.begin(), audio.muestras.end());
  }
  if (total != d->tramas) falla(fmt::format("{} tramas en los trozos, el diario cuenta {}", total, d->tramas));
  return r;
}

// Every second of the microphone's code is there, one after the other, except where the
// recording paused or a gap was recorded.
void seguir_el_codigo(const Carpeta& c, std::vector<double> permitidos, const fs::path& temporal,
                      std::vector<std::string>& fallos) {
  const double largo_ms = static_cast<double>(c.audio.size()) / 48.0;
  if (largo_ms < 2500) return;  // no whole word to read yet
  for (const auto& h : c.diario->huecos) permitidos.push_back(static_cast<double>(h.posicion_ms));
  auto lecturas = apoyo::lecturas_de(apoyo::leer_codigo(c.audio, temporal.string())["micro"]);
  // A word that began while the input was still priming is read late.
  if (!lecturas.empty() && lecturas.front().ms < 150) lecturas.erase(lecturas.begin());
  if (lecturas.empty()) {
    fallos.push_back(fmt::format("ningún segundo en {:.0f} ms de audio", largo_ms));
    return;
  }
  auto cerca = [&](double desde, double hasta) {
    return std::any_of(permitidos.begin(), permitidos.end(),
                       [&](double p) { return p >= desde - kCercaMs && p <= hasta + kCercaMs; });
  };
  if (lecturas.front().ms > 1600 && !cerca(0, lecturas.front().ms))
    fallos.push_back(fmt::format("el primer segundo leído está en {:.0f} ms", lecturas.front().ms));
  if (lecturas.back().ms < largo_ms - 1600 && !cerca(lecturas.back().ms, largo_ms))
    fallos.push_back(fmt::format("el último segundo leído está en {:.0f} ms de {:.0f}", lecturas.back().ms, largo_ms));
  for (std::size_t i = 1; i < lecturas.size(); ++i) {
    const auto& a = lecturas[i - 1];
    const auto& b = lecturas[i];
    const double esperado = (static_cast<double>(b.segundo) - static_cast<double>(a.segundo)) * 1000.0;
    const bool seguido = b.segundo == a.segundo + 1 && std::abs((b.ms - a.ms) - esperado) <= 50.0;
    if (!seguido && !cerca(a.ms, b.ms))
      fallos.push_back(fmt::format("el código salta del segundo {} ({:.0f} ms) al {} ({:.0f} ms) sin pausa ni hueco",
                                   a.segundo, a.ms, b.segundo, b.ms));
  }
}

// Copies a folder; zero blocks become holes (the 64 MiB reserve).
void copiar(const fs::path& de, const fs::path& a) {
  fs::create_directories(a);
  for (const auto& e : fs::directory_iterator(de)) {
    const fs::path destino = a / e.path().filename();
    if (e.is_directory()) {
      copiar(e.path(), destino);
      continue;
    }
    const std::string datos = apoyo::leer_archivo(e.path().string());
    const int fd = ::open(destino.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    static const std::string ceros(4096, '\0');
    for (std::size_t i = 0; i < datos.size(); i += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, datos.size() - i);
      if (std::memcmp(datos.data() + i, ceros.data(), n) != 0)
        [[maybe_unused]] auto w = ::pwrite(fd, datos.data() + i, n, static_cast<off_t>(i));
    }
    [[maybe_unused]] auto t = ::ftruncate(fd, static_cast<off_t>(datos.size()));
    ::close(fd);
    fs::last_write_time(destino, fs::last_write_time(e.path()));
  }
}

// Lets a resumed run record a moment, then stops it; the failure, or nothing.
std::string parar_reanudada(apoyo::Grabacion& g, const fs::path& copia) {
  auto c = apoyo::Cliente::conectar(copia.string());
  if (!c) return "reanudar: sin conexión";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto r = c->pedir("parar", comun::Json::object(), std::chrono::seconds(30));
  if (!r || (*r)["ok"] != true) return "reanudar, parar: " + (r ? r->dump() : std::string("sin respuesta"));
  auto fin = g.esperar(std::chrono::seconds(30));
  if (!fin || fin->estado != 0) return "reanudar no terminó con 0";
  return {};
}

// Resumes the copy of a cut state, records a moment, stops; the result must hold all that
// "sellar" recovered and be as sound.
void reanudar(const fs::path& copia, bool sellada, const Historia& historia, std::uint64_t sellado_ms,
              const fs::path& temporal, std::vector<std::string>& fallos) {
  fs::remove(copia / "canal.json");  // the old run's channel; the new run writes its own
  apoyo::Grabacion g({"--reanudar"}, copia.string());
  const auto hasta = Reloj::now() + std::chrono::seconds(20);
  bool terminada = false;
  while (!terminada && !fs::exists(copia / "canal.json") && Reloj::now() < hasta) {
    if (auto fin = g.esperar(std::chrono::milliseconds(20))) {
      // A recording cut after its final seal stays sealed: the run says so and ends with 0.
      if (sellada && fin->estado == 0 && apoyo::contiene(g.registro(), "ya estaba sellada")) {
        terminada = true;
        break;
      }
      fallos.push_back(fmt::format("reanudar terminó con {} / señal {}: {}", fin->estado, fin->senal, g.registro()));
      return;
    }
  }
  if (!terminada) {
    if (auto f = parar_reanudada(g, copia); !f.empty()) {
      fallos.push_back(f);
      return;
    }
  }
  const fs::path t2 = temporal / "reanudada";
  fs::create_directories(t2);
  Carpeta rc = revisar(copia, t2);
  for (auto& f : rc.fallos) fallos.push_back("reanudada: " + f);
  if (!rc.diario) return;
  if (rc.diario->tramas * 20 < sellado_ms)
    fallos.push_back(fmt::format("reanudada: {} ms, menos que los {} ms que recupera sellar", rc.diario->tramas * 20,
                                 sellado_ms));
  std::vector<double> permitidos(historia.pausas_ms.begin(), historia.pausas_ms.end());
  std::vector<std::string> codigo;
  seguir_el_codigo(rc, permitidos, t2, codigo);
  for (auto& f : codigo) fallos.push_back("reanudada: " + f);
}

}  // namespace

void medir_perdida(const EstadoDeCorte& corte, const Historia& historia, Resultado& r) {
  auto& fallos = r.fallos;
  // Loss: what was captured when the power went, against what came back. The polls just before
  // and just after the cut bracket the capture position at the cut.
  const Muestra* antes = nullptr;
  const Muestra* despues = nullptr;
  for (const auto& m : historia.muestras) {
    if (m.cuando <= corte.cuando) antes = &m;
    else if (!despues) despues = &m;
  }
  const bool acotada = despues != nullptr;  // a poll answered after the cut
  if (!despues) despues = antes;
  const auto rec = static_cast<std::int64_t>(r.recuperado_ms);
  if (antes) {
    r.perdida_min_ms = static_cast<std::int64_t>(antes->capturado_ms) - rec;
    r.perdida_max_ms = static_cast<std::int64_t>(despues->capturado_ms) - rec;
    r.cota_ms = kClusterAbiertoMs + static_cast<std::int64_t>(std::max(antes->retenido_ms, despues->retenido_ms));
    if (r.perdida_min_ms > r.cota_ms)
      fallos.push_back(fmt::format("perdidos al menos {} ms; la cota es {} ms", r.perdida_min_ms, r.cota_ms));
    if (acotada && r.perdida_max_ms < 0) fallos.push_back(fmt::format("{} ms recuperados de más", -r.perdida_max_ms));
  } else {
    r.cota_ms = kClusterAbiertoMs;
  }

}

Resultado comprobar(const EstadoDeCorte& corte, const Historia& historia, const fs::path& temporal) {
  Resultado r;
  r.nombre = fmt::format("[{} {}] {}", nombre(corte.ventana), corte.numero_de_ventana, corte.nombre);
  // KESP_APAGON_CONSERVAR=folder keeps every failing cut state there, as the cut left it.
  const char* conservar = std::getenv("KESP_APAGON_CONSERVAR");
  if (conservar && fs::exists(corte.carpeta)) copiar(corte.carpeta, temporal / "original");
  struct AlSalir {
    Resultado& r;
    const char* conservar;
    fs::path de, a;
    ~AlSalir() {
      if (!conservar || r.fallos.empty() || !fs::exists(de)) return;
      std::error_code ec;
      fs::create_directories(a.parent_path(), ec);
      fs::rename(de, a, ec);
      apoyo::escribir_archivo((a / "FALLOS.txt").string(), r.nombre + "\n" + fmt::format("{}", fmt::join(r.fallos, "\n")));
    }
  } al_salir{r, conservar, temporal / "original",
             fs::path(conservar ? conservar : "") / fs::path(corte.carpeta).parent_path().filename()};
  auto& fallos = r.fallos;

  auto d = diario::Diario::cargar(corte.carpeta);
  if (!d) {
    if (d.error().codigo != ENOENT) {
      fallos.push_back("el diario no se lee: " + d.error().mensaje);
    } else if (corte.audio_sincronizado > 0) {
      fallos.push_back(fmt::format("sin captura.json tras {} trozos sincronizados", corte.audio_sincronizado));
    }
    return r;  // nothing was promised yet
  }
  r.con_diario = true;

  const fs::path copia_sin_sellar = temporal / "sin-sellar";
  copiar(corte.carpeta, copia_sin_sellar);
  const auto s = apoyo::kesp({"sellar", "--carpeta", corte.carpeta.string()});
  if (s.estado != 0) {
    fallos.push_back(fmt::format("sellar terminó con {}: {} {}", s.estado, s.error,
                                 apoyo::leer_archivo((corte.carpeta / "motor.log").string())));
    return r;
  }
  const auto informe = comun::Json::parse(s.salida, nullptr, false);
  if (informe.is_discarded()) fallos.push_back("el informe de sellar no es JSON: " + s.salida);

  const fs::path t1 = temporal / "sellada";
  fs::create_directories(t1);
  Carpeta c = revisar(corte.carpeta, t1);
  fallos.insert(fallos.end(), c.fallos.begin(), c.fallos.end());
  if (!c.diario) return r;
  r.recuperado_ms = c.diario->tramas * 20;
  if (!informe.is_discarded() && informe["capturadoMs"] != r.recuperado_ms)
    fallos.push_back("el informe de sellar no dice las tramas del diario");
  std::vector<double> permitidos(historia.pausas_ms.begin(), historia.pausas_ms.end());
  seguir_el_codigo(c, permitidos, t1, fallos);

  medir_perdida(corte, historia, r);

  reanudar(copia_sin_sellar, d->estado == diario::Estado::Sealed, historia, r.recuperado_ms, temporal, fallos);
  return r;
}

}  // namespace apagon
