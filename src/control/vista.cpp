/*
 * Folds the recorder's messages into the state of the live view and draws that state as lines of
 * text. recibir takes each parsed line: successful replies, "estado" and "sellada" go through
 * instantanea, while the other events change single fields or add to the list of recent
 * happenings. ajena takes the lines that were not JSON. Most numbers that are missing or of the
 * wrong type keep their last value, so a partial message does not blank the screen. lineas and
 * resumen only read the state.
 */
#include "control/vista.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "comun/ancho.h"
#include "comun/escapar.h"

namespace control::vista {

namespace {

using comun::Json;

// Absent, null and non-numeric members all give nothing, which the view shows as a dash.
std::optional<double> numero(const Json& o, const char* clave) {
  const auto it = o.find(clave);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional(v) : std::nullopt;
}

// A number written with a fraction, such as 3.0, is not an integer here and gives `si_no`. So does
// a negative one, which would otherwise turn into a huge unsigned value.
std::uint64_t entero(const Json& o, const char* clave, std::uint64_t si_no) {
  const auto it = o.find(clave);
  if (it == o.end() || !it->is_number_integer()) return si_no;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  return v >= 0 ? static_cast<std::uint64_t>(v) : si_no;
}

// A true or false; anything else (a text, a number) leaves `si_no`.
bool booleano(const Json& o, const char* clave, bool si_no) {
  // The type is checked before get, which would throw on another type.
  const auto it = o.find(clave);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : si_no;
}

// Text from the recorder on its way to a terminal: no escape sequence may pass.
std::string texto(const Json& o, const char* clave) {
  // A member that is not a string is shown as its compact JSON, so 7 gives "7" and null gives
  // "null".
  const auto it = o.find(clave);
  if (it == o.end()) return "";
  return comun::escapar_controles(it->is_string() ? it->get<std::string>() : comun::compacto(*it));
}

// Tenths are cut, not rounded: 1290 ms gives "1,2 s".
std::string segundos(std::uint64_t ms) { return fmt::format("{},{} s", ms / 1000, ms / 100 % 10); }

// One decimal with a comma, as every number the view shows: "-15,1".
std::string coma(double v, int ancho = 0) {
  // The width includes sign and decimals, and numbers align right: -9.5 in 6 columns gives "
  // -9,5".
  std::string t = fmt::format("{:{}.1f}", v, ancho);
  if (auto p = t.find('.'); p != std::string::npos) t[p] = ',';
  return t;
}

std::string hora(std::uint64_t ms) {
  const auto s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (!::localtime_r(&s, &tm)) return "--:--:--";
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Pads by columns on screen, not bytes: "micrófono" has 10 bytes but fills 9 columns, so a width
// of 10 adds one space. A longer text is returned uncut.
std::string relleno(std::string t, std::size_t ancho) {
  const std::size_t c = comun::columnas(t);
  if (c < ancho) t.append(ancho - c, ' ');
  return t;
}

std::string nombre_de_estado(std::string_view e) {
  if (e == "Recording") return "● GRABANDO";
  if (e == "Paused") return "‖ EN PAUSA";
  if (e == "Sealed") return "■ SELLADA";
  if (e.empty()) return "… esperando el estado";
  return comun::escapar_controles(e);
}

}  // namespace

std::string hms(std::uint64_t ms) {
  // 3725000 ms gives "1:02:05". Hours are not wrapped at 24.
  return fmt::format("{}:{:02}:{:02}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
}

std::string en_palabras(std::string_view e) {
  if (e == "capturando") return "capturando";
  if (e == "parada") return "parada";
  if (e == "reconectando") return "reconectando…";
  if (e == "sinPermiso") return "sin permiso";
  if (e == "requierePermiso") return "requiere permiso";
  if (e == "noDisponible") return "no disponible";
  if (e.empty()) return "—";
  return comun::escapar_controles(e);
}

// Holds the peak: an equal or louder level replaces it and restarts the hold, while a quieter one
// is ignored until kPicoRetenidoMs have passed. The peak then drops straight to the current level.
// A missing reading counts as -120, so silence also lets the old peak expire.
void Nivel::poner(std::optional<double> v, std::uint64_t ahora_ms) {
  dbfs = v;
  const double x = v.value_or(-120);
  if (x >= pico || ahora_ms >= pico_ms + kPicoRetenidoMs) {
    pico = x;
    pico_ms = ahora_ms;
  }
}

std::string barra(const Nivel& n, std::size_t ancho) {
  const auto celdas = [&](double db) {
    // Maps the floor to 0 and 0 dBFS to 1, clamping what lies outside. A level halfway to the
    // floor fills 10 cells of 20.
    const double f = (std::clamp(db, kSueloDbfs, 0.0) - kSueloDbfs) / -kSueloDbfs;
    return static_cast<std::size_t>(std::lround(f * static_cast<double>(ancho)));
  };
  const std::size_t lleno = n.dbfs ? celdas(*n.dbfs) : 0;
  const std::size_t pico = celdas(n.pico);
  std::string r;
  for (std::size_t i = 0; i < ancho; ++i) {
    // The peak mark takes the last cell the peak reaches, and only when it lies beyond the filled
    // part. With 3 cells filled, the peak at 5 and a width of 6, the bar reads "███·|·".
    if (pico > 0 && i + 1 == pico && pico > lleno) r += "|";
    else r += i < lleno ? "█" : "·";
  }
  return r;
}

void Vista::suceso(std::string t, std::uint64_t ahora_ms) {
  sucesos.push_back(fmt::format("{} {}", hora(ahora_ms), std::move(t)));
  while (sucesos.size() > kSucesos) sucesos.pop_front();
}

void Vista::instantanea(const Json& d, std::uint64_t ahora_ms) {
  if (!d.is_object()) return;
  reunion = texto(d, "meetingId");
  const std::string e = texto(d, "estado");
  // The first state received is not a change, so joining a recording already under way logs
  // nothing. The comparison has to come before `estado` is overwritten.
  if (!estado.empty() && e != estado) {
    if (e == "Paused") suceso("en pausa", ahora_ms);
    else if (e == "Recording") suceso("grabando de nuevo", ahora_ms);
  }
  estado = e;
  pid = static_cast<std::uint32_t>(entero(d, "pid", pid));
  parte = static_cast<std::uint32_t>(entero(d, "parte", parte));
  capturado_ms = entero(d, "capturadoMs", capturado_ms);
  sellado_ms = entero(d, "selladoMs", sellado_ms);
  retenido_ms = entero(d, "retenidoMs", retenido_ms);
  // The snapshot's list replaces the count instead of adding to it, so gaps already counted from
  // "hueco" events are not counted twice.
  if (const auto h = d.find("huecos"); h != d.end() && h->is_array()) huecos = h->size();
  // Logs a source's change of state and then stores the new one through the reference. The first
  // known state is stored silently.
  const auto cambio = [&](const char* quien, std::string& antes, std::string ahora) {
    if (!antes.empty() && antes != ahora)
      suceso(fmt::format("{}: {} → {}", quien, en_palabras(antes), en_palabras(ahora)), ahora_ms);
    antes = std::move(ahora);
  };
  if (const auto m = d.find("microfono"); m != d.end() && m->is_object()) {
    cambio("micrófono", estado_micro, texto(*m, "estado"));
    // A snapshot that describes the microphone without this member means not muted, whereas a
    // "medida" without its mute member keeps the last value.
    silenciado = booleano(*m, "silenciado", false);
  }
  if (const auto a = d.find("audioDelEquipo"); a != d.end() && a->is_object()) {
    cambio("audio del equipo", estado_equipo, texto(*a, "estado"));
    equipo_activo = booleano(*a, "activo", false);
  }
}

void Vista::recibir(const Json& l, std::uint64_t ahora_ms) {
  if (!l.is_object()) return;
  const auto ev = l.find("evento");
  const Json datos = l.value("datos", Json());
  if (ev == l.end()) {  // a reply
    // Only the boolean true counts as success. Any other "ok" is logged as a rejected order, and a
    // line with neither "evento" nor "ok" is dropped.
    if (l.value("ok", Json()) == true) instantanea(datos, ahora_ms);
    else if (l.contains("ok")) suceso(fmt::format("orden rechazada: {}", texto(l, "error")), ahora_ms);
    return;
  }
  if (!datos.is_object()) return;
  const std::string nombre = ev->is_string() ? ev->get<std::string>() : "";
  if (nombre == "medida") {
    micro.poner(numero(datos, "microDbfs"), ahora_ms);
    if (datos.contains("sistemaDbfs")) equipo.poner(numero(datos, "sistemaDbfs"), ahora_ms);
    else equipo.poner(std::nullopt, ahora_ms);
    mezcla = numero(datos, "dbfs");
    capturado_ms = entero(datos, "capturadoMs", capturado_ms);
    silenciado = booleano(datos, "microSilenciado", silenciado);
  } else if (nombre == "estado") {
    instantanea(datos, ahora_ms);
  } else if (nombre == "sellada") {
    instantanea(datos, ahora_ms);
    // instantanea logs nothing for the sealed state, so the line is added here.
    suceso("grabación sellada", ahora_ms);
  } else if (nombre == "trozo") {
    // Counts the pieces announced while this view was listening; a snapshot does not change the
    // number.
    ++trozos;
    sellado_ms = entero(datos, "selladoMs", sellado_ms);
    // The size goes from bytes to KiB with one decimal: 1536 bytes reads "1,5 KiB".
    suceso(fmt::format("trozo p{}/{} sellado: {}, {} KiB", entero(datos, "parte", 0), entero(datos, "indice", 0),
                       segundos(entero(datos, "ms", 0)), coma(static_cast<double>(entero(datos, "bytes", 0)) / 1024.0)),
           ahora_ms);
  } else if (nombre == "parte") {
    // Updated first, so the message names the new part, or the last known one if the event gives
    // no number.
    parte = static_cast<std::uint32_t>(entero(datos, "parte", parte));
    suceso(fmt::format("empieza la parte {}", parte), ahora_ms);
  } else if (nombre == "hueco") {
    ++huecos;
    suceso(fmt::format("hueco «{}» de {} en {}", texto(datos, "motivo"), segundos(entero(datos, "duracionMs", 0)),
                       hms(entero(datos, "posicionMs", 0))),
           ahora_ms);
  } else if (nombre == "aviso") {
    const std::string tipo = texto(datos, "tipo");
    suceso(tipo == "disco" ? "aviso: disco lleno" : fmt::format("aviso: {}", tipo), ahora_ms);
  } else if (nombre == "fallo") {
    suceso(fmt::format("FALLO {}: {}", texto(datos, "codigo"), texto(datos, "detalle")), ahora_ms);
  }
}

std::vector<std::string> Vista::lineas(std::size_t ancho, std::uint64_t) const {
  // A narrower window is drawn as if it had 20 columns.
  ancho = std::max<std::size_t>(ancho, 20);
  std::vector<std::string> r;
  r.push_back(fmt::format("kesp-cliente · reunión «{}»{}", reunion, pid ? fmt::format(" · pid {}", pid) : ""));
  std::string linea = fmt::format("{}   parte {}   capturado {}   sellado {}", nombre_de_estado(estado), parte,
                                  hms(capturado_ms), hms(sellado_ms));
  if (retenido_ms > 0) linea += fmt::format("   retenido {} (disco lleno)", hms(retenido_ms));
  r.push_back(linea);
  r.push_back("");
  // label, state, the numbers and a mute mark take about 66 columns; the bar gets the rest
  const std::size_t ancho_barra = std::clamp<std::size_t>(ancho > 76 ? ancho - 66 : 10, 10, 50);
  // Shared by both sources so their columns line up. The bar has 14 cells in a window of 80
  // columns, 10 at 76 or fewer and never more than 50.
  const auto fila = [&](std::string_view nombre, std::string_view estado_fuente, const Nivel& n, std::string extra) {
    // The dash is padded to the same six columns as a number, so what follows does not shift when
    // a reading disappears.
    const std::string valor = (n.dbfs ? coma(*n.dbfs, 6) : "     —") + " dBFS";
    return fmt::format("{} {} {} {} (pico {}){}", relleno(std::string(nombre), 10),
                       relleno(en_palabras(estado_fuente), 14), barra(n, ancho_barra), valor, coma(n.pico), extra);
  };
  r.push_back(fila("micrófono", estado_micro, micro, silenciado ? " SILENCIADO" : ""));
  // "apagado" appears only when the source is both inactive and "parada"; en_palabras does not
  // know the word and passes it through.
  r.push_back(fila("equipo", equipo_activo || estado_equipo != "parada" ? estado_equipo : "apagado", equipo, ""));
  r.push_back(fmt::format("mezcla {}   huecos {}   trozos sellados {}",
                          mezcla ? coma(*mezcla) + " dBFS" : "—", huecos, trozos));
  r.push_back("");
  r.push_back("últimos sucesos:");
  for (const std::string& s : sucesos) r.push_back("  " + s);
  // Fills the list up to kSucesos rows, so the footer stays in place while the list grows.
  for (std::size_t i = sucesos.size(); i < kSucesos; ++i) r.push_back("");
  r.push_back("");
  r.push_back("Ctrl-C para salir");
  // Cut last, once every row is complete: a row wider than the window would wrap and upset the
  // redraw in place.
  for (std::string& l : r) l = comun::recortar_columnas(std::move(l), ancho);
  return r;
}

void Vista::ajena(std::string_view linea, std::uint64_t ahora_ms) {
  ++ajenas;
  // The cut applies to the raw line before escaping, so the stored text may be longer than
  // kAjenaMaxima.
  ultima_ajena = comun::escapar_controles(linea.substr(0, kAjenaMaxima));
  suceso(fmt::format("línea que no es JSON: {}", ultima_ajena), ahora_ms);
}

std::string Vista::resumen() const {
  return fmt::format("{} · parte {} · capturado {} · sellado {} · huecos {}", nombre_de_estado(estado), parte,
                     hms(capturado_ms), hms(sellado_ms), huecos);
}

}  // namespace control::vista
