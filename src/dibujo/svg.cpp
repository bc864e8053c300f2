/*
 * Builds the whole picture as one SVG string, appended from top to bottom. The entry function
 * first places the recording on the clock, then measures levels along that same axis, and gathers
 * the notes before anything is written, because the image height in the root element depends on
 * how many there are. Every horizontal position goes through en_x, so axis, gaps, chunks and
 * levels line up. Text taken from the folder or the journal passes through the XML escaper before
 * it enters the markup.
 */
#include "dibujo/svg.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "dibujo/niveles.h"
#include "dibujo/plano.h"
#include "dibujo/xml.h"

namespace dibujo {

namespace {

constexpr double kAncho = 1200;
constexpr double kIzquierda = 110;                      // room for the row labels
// 1200 - 110 - 20 = 1070 units, which is also the number of level columns asked of medir.
constexpr double kGrafico = kAncho - kIzquierda - 20;   // width of the time axis
constexpr double kAltoFila = 74;
constexpr double kAltoTrozo = 20;
constexpr double kAltoNivel = 40;
// Quieter peaks are drawn as if at this level, and the legend prints the value.
constexpr float kSuelo = -60;                           // dBFS at the bottom of a level row

std::string x(std::string_view t) { return escapar_xml(t); }

// The x coordinate of wall-clock time `t` on the axis of `p`.
double en_x(const Plano& p, std::uint64_t t) { return kIzquierda + p.fraccion(t) * kGrafico; }
// At least one unit wide, so that a very short chunk in a long recording stays visible.
double ancho_de(const Plano& p, const Tramo& r) { return std::max(1.0, en_x(p, r.hasta) - en_x(p, r.desde)); }

// Hours are not wrapped at 24, since this shows lengths as well as positions: 3725000 gives
// 1:02:05 and 90000000 gives 25:00:00.
std::string hms(std::uint64_t ms) {
  return fmt::format("{}:{:02}:{:02}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
}

// Tenths are cut, not rounded: 12345 gives "12,3 s" and 59999 gives "59,9 s", so the short form
// never shows 60 seconds.
std::string segundos(std::uint64_t ms) {
  if (ms >= 60000) return hms(ms);
  return fmt::format("{},{} s", ms / 1000, ms / 100 % 10);
}

std::string tamano(std::uint64_t bytes) {
  std::string t = bytes >= (1u << 20) ? fmt::format("{:.1f} MiB", bytes / 1048576.0)
                                      : fmt::format("{:.1f} KiB", bytes / 1024.0);
  // The format has one decimal and ignores the locale, so there is always a point to find: 1536
  // bytes become "1,5 KiB".
  t[t.find('.')] = ',';  // a decimal comma, as in every length the picture shows
  return t;
}

std::string utc(std::uint64_t ms) {
  const auto s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  char texto[32] = "?";
  // If the conversion fails, texto keeps its question mark and the picture is still drawn.
  if (::gmtime_r(&s, &tm)) std::strftime(texto, sizeof texto, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{} UTC", texto);
}

std::string_view color_de(EstadoTrozo e) {
  switch (e) {
    case EstadoTrozo::Sellado: return "#3f7cbf";
    case EstadoTrozo::Abierto: return "#e8a317";
    case EstadoTrozo::SinRenombrar: return "#9a59b5";
    case EstadoTrozo::FueraDelDiario: return "#8c8c8c";
  }
  // Reached only by a value outside the enumeration; the cases have no default, so the compiler
  // can warn when a new state is left out.
  return "#3f7cbf";
}

std::string_view descripcion_de(EstadoTrozo e) {
  switch (e) {
    case EstadoTrozo::Sellado: return "sellado";
    case EstadoTrozo::Abierto: return "abierto (.part, el diario aún no lo cuenta)";
    case EstadoTrozo::SinRenombrar: return "contado por el diario pero aún .part (sellado interrumpido)";
    case EstadoTrozo::FueraDelDiario: return "más allá del diario";
  }
  return "";
}

// Picks the first round step that fits at most 12 times, which gives up to 13 marks with the one
// at zero. Ten minutes fit 20 times in 30 s but 10 times in 60 s, so the step is 60000.
std::uint64_t paso_de_eje(std::uint64_t ms) {
  for (std::uint64_t s : {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400, 43200, 86400})
    if (ms / (s * 1000) <= 12) return s * 1000;
  // For axes too long even for one-day steps. Adding 1 makes up for the truncated division, so the
  // count still stays within 12.
  return ms / 12 + 1;
}

void cabecera(std::string& o, const Grabacion& g, std::size_t n_trozos, std::uint64_t bytes) {
  const std::string reunion = g.diario ? g.diario->meeting_id : "(sin diario)";
  std::string estado = g.diario ? std::string(diario::nombre_de(g.diario->estado)) : "desconocido";
  // A live recorder takes precedence: an unsealed journal is called interrupted only when nobody
  // is recording.
  if (g.actividad == Actividad::EnCurso) estado += fmt::format(", grabando ahora (pid {})", g.pid);
  else if (g.diario && g.diario->estado != diario::Estado::Sealed) estado += ", interrumpida";
  o += fmt::format(R"(<text x="16" y="28" class="titulo">Grabación «{}»</text>)" "\n", x(reunion));
  o += fmt::format(
      R"(<text x="16" y="50" id="resumen">estado: {} · capturado {} · sellado {} · {} partes · {} trozos · {}</text>)"
      "\n",
      x(estado), hms(g.capturado_ms()), hms(g.sellado_ms()), g.partes.size(), n_trozos, tamano(bytes));
  std::string linea = fmt::format("carpeta {}", g.carpeta.string());
  if (g.diario) linea = fmt::format("inicio {} · {}", utc(g.diario->inicio_ms), linea);
  o += fmt::format(R"(<text x="16" y="70" class="nota">{}</text>)" "\n", x(linea));
}

}  // namespace

std::string svg(const Grabacion& g) {
  const Plano plano(g);
  const std::size_t columnas = static_cast<std::size_t>(kGrafico);
  const Niveles niveles = medir(g, plano, columnas);
  // A copy, because the recording is const and the problems found while decoding must be listed
  // too. The count of omitted notes goes last.
  std::vector<std::string> avisos = g.avisos;
  if (!niveles.error.empty()) avisos.push_back(fmt::format("sin nivel: opus: {}", niveles.error));
  if (niveles.fallidos > 0) avisos.push_back(fmt::format("{} paquetes Opus no se pudieron decodificar", niveles.fallidos));
  if (g.avisos_de_mas > 0) avisos.push_back(fmt::format("y {} avisos más", g.avisos_de_mas));
  std::size_t n_trozos = 0;
  std::uint64_t bytes = 0;
  for (const Trozo* t : plano.trozos) {
    ++n_trozos;
    // Saturating, as file lengths come from the folder.
    bytes = sumar(bytes, t->bytes);
  }
  const auto vacios = plano.vacios();
  const double y_eje = 96, y_huecos = 106, y_filas = 150;
  // Room for one row is kept even without parts. Two parts put the notes heading at 150 + 148 + 24
  // = 322, and three notes then make the image 322 + 54 + 40 = 416 high.
  const double y_avisos = y_filas + kAltoFila * static_cast<double>(std::max<std::size_t>(1, g.partes.size())) + 24;
  const double alto = y_avisos + 18.0 * static_cast<double>(avisos.size()) + 40;

  std::string o;
  o.reserve(64 * 1024);
  o += R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n";
  o += fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1:.0f}" viewBox="0 0 {0} {1:.0f}" )"
      R"(font-family="DejaVu Sans, Helvetica, Arial, sans-serif" font-size="12" data-meeting-id="{2}" )"
      R"(data-estado="{3}" data-capturado-ms="{4}" data-sellado-ms="{5}">)" "\n",
      kAncho, alto, x(g.diario ? g.diario->meeting_id : ""),
      g.diario ? diario::nombre_de(g.diario->estado) : "", g.capturado_ms(), g.sellado_ms());
  o += R"(<title>)" + x(g.diario ? "Grabación " + g.diario->meeting_id : g.carpeta.string()) + "</title>\n";
  o += R"(<style>.titulo{font-size:18px;font-weight:bold}.nota{fill:#555}.eje{fill:#666;font-size:11px})"
       R"(.hueco text{fill:#b3261e;font-size:11px}.vacio text{fill:#777;font-size:11px}.aviso{fill:#8a4b00})"
       R"(.fila{fill:#333;font-weight:bold}</style>)" "\n";
  // The x delimiter is needed because rotate(45) is followed by a quote, which would close a plain
  // raw string. The gap rectangles below need it too, for their url(#rayas) fill, which refers to
  // this pattern by its id.
  o += R"x(<defs><pattern id="rayas" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)">)x"
       R"(<rect width="6" height="6" fill="#f6d5d2"/><rect width="3" height="6" fill="#d9534f"/></pattern></defs>)" "\n";
  o += fmt::format(R"(<rect width="{}" height="{:.0f}" fill="#ffffff"/>)" "\n", kAncho, alto);
  cabecera(o, g, n_trozos, bytes);

  // Time axis: h:mm:ss since the start, with grid lines through every row.
  const std::uint64_t paso = paso_de_eje(plano.t1 - plano.t0);
  const double y_fin = y_filas + kAltoFila * static_cast<double>(g.partes.size());
  o += R"(<g class="eje">)" "\n";
  // By count: t1 - t0 may be close to 2^64, where adding one more step would wrap.
  const std::uint64_t marcas = (plano.t1 - plano.t0) / paso;
  for (std::uint64_t i = 0; i <= marcas; ++i) {
    const std::uint64_t t = i * paso;
    // t is at most t1 - t0, so adding it to t0 cannot wrap. The label shows t itself, the time
    // elapsed on the wall clock rather than the amount of audio.
    const double px = en_x(plano, plano.t0 + t);
    o += fmt::format(R"(<line x1="{0:.1f}" y1="{1}" x2="{0:.1f}" y2="{2:.0f}" stroke="#e4e4e4"/>)"
                     R"(<text x="{0:.1f}" y="{3}" text-anchor="middle" class="eje">{4}</text>)" "\n",
                     px, y_eje + 4, y_fin, y_eje, hms(t));
  }
  o += "</g>\n";

  // Gaps, and stretches with nothing recorded.
  o += fmt::format(R"(<text x="16" y="{}" class="fila">huecos</text>)" "\n", y_huecos + 26);
  const std::vector<diario::Hueco> ninguno;
  const auto& huecos = g.diario ? g.diario->huecos : ninguno;
  for (std::size_t h = 0; h < huecos.size(); ++h) {
    const diario::Hueco& hu = huecos[h];
    // de_hueco keeps the journal's order, so the same index serves both lists.
    const Tramo& r = plano.de_hueco[h];
    const std::string etiqueta = fmt::format("{} {}", hu.motivo, segundos(hu.duracion_ms));
    const double px = en_x(plano, r.desde), ancho = std::max(3.0, ancho_de(plano, r));
    // Each gap is drawn twice: a hatched box in its own band and a faint stripe down through all
    // the part rows. Labels alternate above and below the box, at 116 and 146, so that
    // neighbouring ones overlap less.
    o += fmt::format(
        R"(<g class="hueco" data-id="{}" data-motivo="{}" data-posicion-ms="{}" data-duracion-ms="{}">)"
        R"(<title>hueco «{}» de {} en la posición {} del audio (id {})</title>)"
        R"x(<rect x="{:.1f}" y="{}" width="{:.1f}" height="{}" fill="url(#rayas)" stroke="#b3261e" stroke-width="0.5"/>)x"
        R"(<rect x="{:.1f}" y="{}" width="{:.1f}" height="{:.0f}" fill="#d9534f" opacity="0.12"/>)"
        R"(<text x="{:.1f}" y="{}">{}</text></g>)" "\n",
        x(hu.id), x(hu.motivo), hu.posicion_ms, hu.duracion_ms, x(hu.motivo), segundos(hu.duracion_ms),
        hms(hu.posicion_ms), x(hu.id), px, y_huecos + 14, ancho, 14, px, y_filas, ancho, y_fin - y_filas, px,
        y_huecos + (h % 2 == 0 ? 10 : 40), x(etiqueta));
  }
  // These stretches are computed from the clock alone and have no journal entry, so they carry
  // neither an id nor a reason. The dashed line spans the exact stretch, without a minimum width.
  for (const Tramo& v : vacios) {
    const double px = en_x(plano, v.desde);
    o += fmt::format(
        R"x(<g class="vacio" data-duracion-ms="{0}"><title>{1} sin audio ni hueco anotado (pausa, grabador parado o reloj movido)</title>)x"
        R"(<line x1="{2:.1f}" y1="{3}" x2="{4:.1f}" y2="{3}" stroke="#999" stroke-dasharray="3 2"/>)"
        R"(<text x="{2:.1f}" y="{5}">sin grabar {1}</text></g>)" "\n",
        v.hasta - v.desde, segundos(v.hasta - v.desde), px, y_huecos + 21, en_x(plano, v.hasta), y_huecos + 34);
  }

  // One row per part: its chunks, then the level of its audio, one column per pixel.
  double y = y_filas;
  std::size_t k = 0;  // index of the chunk in `plano`
  for (std::size_t n = 0; n < g.partes.size(); ++n) {
    const Parte& p = g.partes[n];
    o += fmt::format(R"(<g class="parte" data-parte="{}">)" "\n", p.numero);
    o += fmt::format(R"(<text x="16" y="{:.0f}" class="fila">parte {}</text>)" "\n", y + 15, p.numero);
    o += fmt::format(R"(<text x="16" y="{:.0f}" class="eje">nivel (dBFS)</text>)" "\n", y + 50);
    const std::vector<float>& nivel = niveles.por_parte[n];
    for (const Trozo& t : p.trozos) {
      // Plano flattened the parts and their chunks in this same nested order, so k must advance
      // once per chunk and must not restart with each part.
      const Tramo r = plano.de_trozo[k];
      // True for every state but sealed, including chunks beyond the journal. It selects the
      // dashed dark border and the small label above the chunk.
      const bool parte_abierta = t.estado != EstadoTrozo::Sellado;
      // The data attributes hold raw numbers while the tooltip shows them formatted. Inside the
      // title, &#10; is a line break, and the torn tail is mentioned only when it has bytes.
      o += fmt::format(
          R"(<rect class="trozo {}" data-parte="{}" data-indice="{}" data-ms="{}" data-bytes="{}" data-estado="{}" )"
          R"(data-archivo="{}" x="{:.1f}" y="{:.0f}" width="{:.1f}" height="{}" fill="{}" stroke="{}" stroke-width="{}"{}>)"
          R"(<title>{}&#10;{}&#10;{} de audio ({} tramas)&#10;{} bytes ({}){}&#10;abierto {}</title></rect>)" "\n",
          nombre_de(t.estado), t.parte, t.indice, t.ms(), t.bytes, nombre_de(t.estado), x(t.archivo),
          en_x(plano, r.desde), y + 2, ancho_de(plano, r), kAltoTrozo, color_de(t.estado),
          parte_abierta ? "#5a3a00" : "#ffffff", parte_abierta ? 1.5 : 0.3,
          parte_abierta ? R"( stroke-dasharray="3 2")" : "", x(t.archivo), descripcion_de(t.estado),
          segundos(t.ms()), t.tramas, t.bytes, tamano(t.bytes),
          t.cola_rota() ? fmt::format(", {} bytes de cola rota", t.cola_rota()) : "", utc(t.capturado_en_ms));
      if (parte_abierta) {
        o += fmt::format(R"(<text x="{:.1f}" y="{:.0f}" class="aviso" font-size="10">{}</text>)" "\n",
                         en_x(plano, r.desde), y - 2,
                         t.estado == EstadoTrozo::Abierto ? ".part" : x(nombre_de(t.estado)));
      }
      ++k;
    }
    // The bars grow upwards from y + 68, which leaves 6 units free before the next row of 74.
    const double base = y + kAltoTrozo + 8 + kAltoNivel;
    std::string camino;
    // Inclusive, because a frame at the very end of the axis falls in the extra column that medir
    // adds.
    for (std::size_t c = 0; c <= columnas; ++c) {
      // dbfs never returns less than -120, so a silent frame cannot be mistaken for this mark of
      // no audio.
      if (nivel[c] <= kSinAudio) continue;
      // Scales the peak to 0..1 above the floor: -30 dBFS gives (-30 + 60) / 60 = 0.5, a bar of 20
      // units. At or below the floor a stub of half a unit remains, which tells recorded silence
      // from a column without audio.
      const double v = (std::clamp(nivel[c], kSuelo, 0.0f) - kSuelo) / -kSuelo;
      camino += fmt::format("M{:.0f} {:.0f}V{:.1f}", kIzquierda + static_cast<double>(c) + 0.5, base,
                            base - std::max(0.5, v * kAltoNivel));
    }
    o += fmt::format(R"(<line x1="{}" y1="{:.0f}" x2="{}" y2="{:.0f}" stroke="#ddd"/>)" "\n", kIzquierda, base,
                     kIzquierda + kGrafico, base);
    if (!camino.empty())
      o += fmt::format(R"(<path class="nivel" d="{}" stroke="#2e8b57" stroke-width="1"/>)" "\n", camino);
    o += "</g>\n";
    // Advances by the same height used for y_fin and y_avisos, so grid, stripes and notes stay
    // aligned with the rows.
    y += kAltoFila;
  }

  o += fmt::format(R"(<g class="avisos"><text x="16" y="{:.0f}" class="fila">{}</text>)" "\n", y_avisos,
                   avisos.empty() ? "sin avisos: la carpeta y el diario coinciden" : "avisos");
  for (std::size_t i = 0; i < avisos.size(); ++i)
    o += fmt::format(R"(<text x="28" y="{:.0f}" class="aviso">⚠ {}</text>)" "\n",
                     y_avisos + 18.0 * static_cast<double>(i + 1), x(avisos[i]));
  o += "</g>\n";
  // These colour names describe the values in color_de and must change together with them.
  o += fmt::format(
      R"(<text x="16" y="{:.0f}" class="nota">trozos: azul sellado · naranja .part abierto · morado sellado a medias · gris fuera del diario — nivel de pico de 0 a {} dBFS</text>)"
      "\n",
      alto - 12, kSuelo);
  o += "</svg>\n";
  return o;
}

}  // namespace dibujo
