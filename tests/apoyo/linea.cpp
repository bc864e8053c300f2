/*
 * Turns a finished recording into numbers that a test can compare. Chunks are joined and decoded
 * part by part into one run of samples, from which the code reader yields a list of second and
 * millisecond readings per channel. The continuity, jump and offset functions work on those lists
 * alone. The tone functions go back to the samples and probe single bits, so they can place the
 * edge of a silence more finely than whole seconds allow. Call parar first, so that the process
 * has ended before its files are read.
 */
#include "apoyo/linea.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>

#include <gtest/gtest.h>

#include "codigo/palabra.h"

namespace apoyo {

bool parar(Grabacion& g, Cliente& c) {
  auto r = c.pedir("parar");
  if (!r || (*r)["ok"] != true) {
    ADD_FAILURE() << "parar: " << (r ? r->dump() : "sin respuesta");
    return false;
  }
  auto fin = g.esperar(10s);
  if (!fin || fin->estado != 0) {
    // Here -2 means still running after 10 s, while -1 means killed by a signal.
    ADD_FAILURE() << "la grabación no terminó con 0: " << (fin ? fin->estado : -2);
    return false;
  }
  return true;
}

Audio decodificar_limpio(const std::vector<std::string>& archivos, const std::string& temporal) {
  const std::string todo = temporal + "/limpio.webm", salida = temporal + "/limpio.f32";
  {
    std::ofstream f(todo, std::ios::binary | std::ios::trunc);
    for (const auto& a : archivos) f << leer_archivo(a);
  }
  // -xerror: any damaged packet ends the decoding with an error instead of being skipped.
  const auto s = ejecutar(
      {"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-y", "-i", todo, "-f", "f32le", "-ac", "1", "-ar", "48000", salida});
  Audio a;
  // With "-v error" ffmpeg prints nothing on a good run, so text on standard error counts as a
  // failure even with status 0.
  if (s.estado != 0 || !s.error.empty()) a.error = "ffmpeg " + std::to_string(s.estado) + ": " + s.error;
  const std::string bytes = leer_archivo(salida);
  a.muestras.resize(bytes.size() / 4);
  std::memcpy(a.muestras.data(), bytes.data(), a.muestras.size() * 4);
  return a;
}

Audio grabacion_entera(const Grabacion& g) {
  Audio todo;
  CarpetaTemporal tmp;
  for (int parte = 1; parte <= g.diario()["parte"].get<int>(); ++parte) {
    const auto trozos = g.trozos(parte);
    if (trozos.empty()) continue;
    Audio a = decodificar_limpio(trozos, tmp.ruta);
    if (!a.error.empty()) todo.error += "parte " + std::to_string(parte) + ": " + a.error + "\n";
    // Rounds up to 960 samples, 20 ms at 48 kHz: 1000 samples become 1920, and 1920 stay as they
    // are. Without it every later part would sit too early.
    a.muestras.resize((a.muestras.size() + 959) / 960 * 960, 0.0f);
    todo.muestras.insert(todo.muestras.end(), a.muestras.begin(), a.muestras.end());
  }
  return todo;
}

std::uint64_t capturado_en(const std::string& ruta) {
  const std::string nombre = std::filesystem::path(ruta).filename().string();
  // stoull stops at the dot, so the extension needs no trimming.
  return std::stoull(nombre.substr(nombre.find('-') + 1));
}

std::vector<Lectura> lecturas_de(const comun::Json& lista) {
  std::vector<Lectura> r;
  if (!lista.is_array()) return r;
  for (const auto& l : lista) r.push_back({l["segundo"].get<std::uint64_t>(), l["ms"].get<double>()});
  return r;
}

Continuidad continuidad(const std::vector<Lectura>& l) {
  Continuidad c;
  if (l.empty()) {
    // No readings must not pass for an unbroken run.
    c.consecutivos = false;
    return c;
  }
  c.primero = l.front().segundo;
  c.ultimo = l.back().segundo;
  c.minimo_ms = 1e18;
  c.maximo_ms = -1e18;
  for (std::size_t i = 1; i < l.size(); ++i) {
    if (l[i].segundo != l[i - 1].segundo + 1) c.consecutivos = false;
    c.minimo_ms = std::min(c.minimo_ms, l[i].ms - l[i - 1].ms);
    c.maximo_ms = std::max(c.maximo_ms, l[i].ms - l[i - 1].ms);
  }
  if (l.size() < 2) {
    // A single reading has no neighbour to measure, so it gets the nominal distance.
    c.minimo_ms = c.maximo_ms = c.pendiente_ms = 1000;
    return c;
  }
  // Least squares over (second, ms), seconds taken from the first to keep the sums small.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double n = static_cast<double>(l.size());
  for (const auto& x : l) {
    const double s = static_cast<double>(x.segundo - c.primero);
    sx += s;
    sy += x.ms;
    sxx += s * s;
    sxy += s * x.ms;
  }
  // Readings 5, 6, 7 at 100, 1100, 2103 ms give a slope of 1001.5, a base of 99.5 and a largest
  // residual of 1 ms.
  c.pendiente_ms = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double base = (sy - c.pendiente_ms * sx) / n;
  for (const auto& x : l) {
    const double r = x.ms - (base + c.pendiente_ms * static_cast<double>(x.segundo - c.primero));
    c.residuo_ms = std::max(c.residuo_ms, r < 0 ? -r : r);
  }
  return c;
}

std::vector<Salto> saltos(const std::vector<Lectura>& l, double umbral_ms) {
  std::vector<Salto> r;
  for (std::size_t i = 1; i < l.size(); ++i) {
    // Converted before subtracting, because a looping player goes from 89 back to 0 and unsigned
    // numbers would wrap. Seconds 10 and 13 found 1000 ms apart give 2000 ms lacking; a negative
    // result means surplus audio.
    const double salto = (static_cast<double>(l[i].segundo) - static_cast<double>(l[i - 1].segundo)) * 1000.0 -
                         (l[i].ms - l[i - 1].ms);
    if (salto > umbral_ms || salto < -umbral_ms) r.push_back({i - 1, salto});
  }
  return r;
}

Desfase desfase_entre(const std::vector<Lectura>& micro, const std::vector<Lectura>& sistema) {
  std::map<std::uint64_t, double> donde;
  for (const auto& m : micro) donde[m.segundo] = m.ms;
  // With no pairs these extremes stay as they are, so check `parejas` before using them.
  Desfase d{0, 1e18, -1e18};
  for (const auto& s : sistema) {
    const auto it = donde.find(s.segundo);
    if (it == donde.end()) continue;
    ++d.parejas;
    d.minimo_ms = std::min(d.minimo_ms, s.ms - it->second);
    d.maximo_ms = std::max(d.maximo_ms, s.ms - it->second);
  }
  return d;
}

std::uint64_t segundos_entre(const Lectura& a, const Lectura& b, std::uint64_t ciclo, double tolerancia_ms) {
  const double d = b.ms - a.ms;
  const auto k = static_cast<std::int64_t>(std::lround(d / 1000.0));
  // With a cycle of 90, second 88 at 1000 ms and second 1 at 4004 ms give k = 3, accepted if the
  // tolerance is at least 4 ms.
  if (k < 1 || (a.segundo + static_cast<std::uint64_t>(k)) % ciclo != b.segundo) return 0;
  return std::abs(d - 1000.0 * static_cast<double>(k)) <= tolerancia_ms ? static_cast<std::uint64_t>(k) : 0;
}

namespace {

double inicio_del_bit(const Pauta& p, std::int64_t u, std::size_t bit) {
  return p.origen_ms + 1000.0 * static_cast<double>(u) + 25.0 * static_cast<double>(bit);
}

}  // namespace

bool suena(const std::vector<float>& m, const Pauta& p, std::int64_t u, std::size_t bit) {
  constexpr double kGuardaMs = 7.5;
  const double desde = (inicio_del_bit(p, u, bit) + kGuardaMs) * 48.0;
  if (u < 0 || desde < 0) return false;
  const auto i0 = static_cast<std::size_t>(desde);
  const std::size_t i1 = i0 + codigo::kLargoBit - static_cast<std::size_t>(2 * kGuardaMs * 48);
  // A bit that runs past the end of the audio counts as not sounding, which also ends the search
  // in primer_silencio.
  if (i1 > m.size()) return false;
  // Goertzel filter: the energy at one frequency, divided by the window's length. A tone of
  // amplitude 0.1 over 480 samples gives about 0.1² × 480 / 4 = 1.2.
  const auto potencia = [&](double f) {
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * f / codigo::kFrecuencia);
    double s1 = 0, s2 = 0;
    for (std::size_t i = i0; i < i1; ++i) {
      const double s = m[i] + k * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(i1 - i0);
  };
  // Bit 0 is the word's most significant, the first to sound.
  const bool uno = (codigo::palabra(static_cast<std::uint64_t>(u) % p.ciclo) >> (codigo::kBits - 1 - bit)) & 1u;
  const auto t = codigo::tonos(p.sistema);
  const double si = potencia(uno ? t.uno : t.cero), no = potencia(uno ? t.cero : t.uno);
  return si >= 0.5 && si >= 8.0 * no;
}

double primer_silencio(const std::vector<float>& m, const Pauta& p, std::int64_t u, double hasta_ms) {
  // Only the bits are probed, so a silence starting in the pause after a word is reported at the
  // next word's first bit.
  for (;; ++u)
    for (std::size_t bit = 0; bit < codigo::kBits; ++bit) {
      if (inicio_del_bit(p, u, bit) >= hasta_ms) return hasta_ms;
      if (!suena(m, p, u, bit)) return inicio_del_bit(p, u, bit);
    }
}

double ultimo_silencio(const std::vector<float>& m, const Pauta& p, std::int64_t u, double desde_ms) {
  // Starts at the word before u and walks its bits from last to first, so the first failure met is
  // the latest one.
  for (--u; u >= 0; --u)
    for (std::size_t bit = codigo::kBits; bit-- > 0;) {
      const double fin = inicio_del_bit(p, u, bit) + 25.0;
      if (fin <= desde_ms) return desde_ms;
      if (!suena(m, p, u, bit)) return fin;
    }
  return desde_ms;
}

Codigos codigos(const Grabacion& g) {
  CarpetaTemporal tmp;
  const auto audio = grabacion_entera(g);
  EXPECT_EQ(audio.error, "");
  const auto codigo = leer_codigo(audio.muestras, tmp.ruta);
  return {lecturas_de(codigo["micro"]), lecturas_de(codigo["sistema"])};
}

}  // namespace apoyo
