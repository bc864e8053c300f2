// Reading the journal: exact types and widths, unknown keys skipped, repeated keys refused.
#include <charconv>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "diario/diario.h"
#include "diario/lector_json.h"
#include "disco/leer.h"

namespace diario {
namespace {

using Tipo = ValorJson::Tipo;
using comun::fallo;

// Points at the start of the value rather than at its key, using the position the JSON reader
// stored.
comun::Error tipo_incorrecto(const ValorJson& v, std::string_view clave, std::string_view esperado) {
  return error_en(v.pos, fmt::format("\"{}\" debe ser {}", clave, esperado));
}

// A non-negative integer literal (no fraction, no exponent) that fits in `maximo`.
comun::Resultado<std::uint64_t> entero(const ValorJson& v, std::string_view clave, std::uint64_t maximo) {
  // The limit also picks the wording of the error, so u32 and u64 can share this function.
  const std::string_view esperado = maximo == std::numeric_limits<std::uint32_t>::max()
                                        ? "un entero sin signo de 32 bits"
                                        : "un entero sin signo de 64 bits";
  if (v.tipo != Tipo::Numero) return fallo(tipo_incorrecto(v, clave, esperado));
  std::uint64_t x = 0;
  const char* fin = v.texto.data() + v.texto.size();
  const auto r = std::from_chars(v.texto.data(), fin, x);
  // Each test catches different input. "-5" and 2^64 fail in from_chars, "1.5" and "1e3" stop
  // before the end of the literal, and 4294967296 parses but exceeds the 32-bit limit.
  if (r.ec != std::errc() || r.ptr != fin || x > maximo) return fallo(tipo_incorrecto(v, clave, esperado));
  return x;
}

comun::Resultado<std::uint32_t> u32(const ValorJson& v, std::string_view clave) {
  auto x = entero(v, clave, std::numeric_limits<std::uint32_t>::max());
  if (!x) return fallo(x.error());
  // The cast loses nothing, as entero has already checked the 32-bit limit.
  return static_cast<std::uint32_t>(*x);
}

comun::Resultado<std::uint64_t> u64(const ValorJson& v, std::string_view clave) {
  return entero(v, clave, std::numeric_limits<std::uint64_t>::max());
}

comun::Resultado<std::string> cadena(const ValorJson& v, std::string_view clave) {
  if (v.tipo != Tipo::Texto) return fallo(tipo_incorrecto(v, clave, "una cadena"));
  return v.texto;
}

comun::Resultado<bool> booleano(const ValorJson& v, std::string_view clave) {
  if (v.tipo != Tipo::Booleano) return fallo(tipo_incorrecto(v, clave, "true o false"));
  return v.booleano;
}

// null gives an empty optional, the same value the field keeps when its key is absent.
comun::Resultado<std::optional<std::string>> texto_o_nulo(const ValorJson& v, std::string_view clave) {
  if (v.tipo == Tipo::Nulo) return std::optional<std::string>();
  if (v.tipo != Tipo::Texto) return fallo(tipo_incorrecto(v, clave, "una cadena o null"));
  return std::optional<std::string>(v.texto);
}

// The match is exact, including case. A wrong type and an unknown word end in the same error,
// which lists the accepted words.
comun::Resultado<Estado> estado_de(const ValorJson& v) {
  if (v.tipo == Tipo::Texto) {
    for (Estado e : {Estado::Recording, Estado::Paused, Estado::Sealed})
      if (v.texto == nombre_de(e)) return e;
  }
  return fallo(tipo_incorrecto(v, "estado", "\"Recording\", \"Paused\" o \"Sealed\""));
}

// Walks an object's members: each known key is handed to `tomar` once; a repeated key is an error;
// every required key must have been seen.
template <class Tomar>
comun::Resultado<void> miembros(const ValorJson& objeto, std::string_view que,
                                std::initializer_list<std::string_view> requeridas, Tomar tomar) {
  if (objeto.tipo != Tipo::Objeto) return fallo(error_en(objeto.pos, fmt::format("{} debe ser un objeto", que)));
  // The views point at the keys inside objeto, which outlives this set, so nothing is copied.
  std::set<std::string_view> vistas;
  for (const Miembro& m : objeto.miembros) {
    // The key is recorded before tomar sees it, so a repeat is refused even for a key that tomar
    // does not know. The error names the second appearance.
    if (!vistas.insert(m.clave).second)
      return fallo(error_en(m.pos_clave, fmt::format("clave repetida \"{}\"", m.clave)));
    // The first failure ends the walk, so later members are not examined.
    if (auto r = tomar(m.clave, m.valor); !r) return r;
  }
  // Checked after the walk, since keys may come in any order. A missing key has no position of its
  // own, so the error points at the start of the object.
  for (std::string_view r : requeridas) {
    if (!vistas.contains(r)) return fallo(error_en(objeto.pos, fmt::format("falta la clave \"{}\"", r)));
  }
  return {};
}

// Assigns a converted value, or hands on its error.
template <class T, class U>
comun::Resultado<void> poner(T& destino, comun::Resultado<U> valor) {
  // On failure the destination keeps its old value. The destination and converted types may differ
  // as long as one can be assigned to the other.
  if (!valor) return fallo(valor.error());
  destino = std::move(*valor);
  return {};
}

// All four keys are mandatory in each gap, while extra ones pass unread.
comun::Resultado<Hueco> hueco(const ValorJson& v) {
  Hueco h;
  auto r = miembros(v, "cada hueco", {"id", "posicionMs", "duracionMs", "motivo"},
                    [&h](std::string_view k, const ValorJson& x) -> comun::Resultado<void> {
                      if (k == "id") return poner(h.id, cadena(x, k));
                      if (k == "posicionMs") return poner(h.posicion_ms, u64(x, k));
                      if (k == "duracionMs") return poner(h.duracion_ms, u64(x, k));
                      if (k == "motivo") return poner(h.motivo, cadena(x, k));
                      return {};
                    });
  if (!r) return fallo(r.error());
  return h;
}

// One bad gap makes the whole list fail, and with it the journal, instead of being dropped.
comun::Resultado<std::vector<Hueco>> huecos_de(const ValorJson& v) {
  if (v.tipo != Tipo::Lista) return fallo(tipo_incorrecto(v, "huecos", "una lista"));
  std::vector<Hueco> hs;
  hs.reserve(v.elementos.size());
  for (const ValorJson& e : v.elementos) {
    auto h = hueco(e);
    if (!h) return fallo(h.error());
    hs.push_back(std::move(*h));
  }
  return hs;
}

}  // namespace

// Works in three layers: leer_json settles the syntax, miembros the set of keys, and the lambda
// the type and range of each value. Nothing of a partly filled record gets out, because any error
// returns before d does.
comun::Resultado<Diario> Diario::leer(std::string_view bytes) {
  auto raiz = leer_json(bytes);
  if (!raiz) return fallo(raiz.error());
  Diario d;  // optional keys keep these defaults
  // entradaId, huerfana, salidaId and microSilenciado are not in this list, so a journal without
  // them still loads, with no device chosen and both flags false. A new key that older journals
  // lack must stay off the list too.
  auto r = miembros(*raiz, "el diario",
                    {"version", "meetingId", "estado", "parte", "indice", "tramasDeLaParte", "tramas", "inicioMs",
                     "ultimaSenalMs", "audioDelEquipo", "huecos"},
                    [&d](std::string_view k, const ValorJson& x) -> comun::Resultado<void> {
                      if (k == "version") return poner(d.version, u32(x, k));
                      if (k == "meetingId") return poner(d.meeting_id, cadena(x, k));
                      if (k == "estado") return poner(d.estado, estado_de(x));
                      if (k == "parte") return poner(d.parte, u32(x, k));
                      if (k == "indice") return poner(d.indice, u32(x, k));
                      if (k == "tramasDeLaParte") return poner(d.tramas_de_la_parte, u64(x, k));
                      if (k == "tramas") return poner(d.tramas, u64(x, k));
                      if (k == "inicioMs") return poner(d.inicio_ms, u64(x, k));
                      if (k == "ultimaSenalMs") return poner(d.ultima_senal_ms, u64(x, k));
                      if (k == "audioDelEquipo") return poner(d.audio_del_equipo, booleano(x, k));
                      if (k == "entradaId") return poner(d.entrada_id, texto_o_nulo(x, k));
                      if (k == "huecos") return poner(d.huecos, huecos_de(x));
                      if (k == "huerfana") return poner(d.huerfana, booleano(x, k));
                      if (k == "salidaId") return poner(d.salida_id, texto_o_nulo(x, k));
                      if (k == "microSilenciado") return poner(d.micro_silenciado, booleano(x, k));
                      return {};  // unknown keys are skipped whatever they hold
                    });
  if (!r) return fallo(r.error());
  return d;
}

comun::Resultado<Diario> Diario::cargar(const std::filesystem::path& carpeta) {
  auto bytes = disco::leer_archivo(carpeta / kNombre);
  if (!bytes) {
    // A missing file keeps its ENOENT code, so callers can tell "no journal yet" from a damaged
    // one, whose code is 0. Other read errors pass through unchanged.
    if (bytes.error().codigo == ENOENT) return fallo(comun::Error{ENOENT, "sin captura.json"});
    return fallo(bytes.error());
  }
  return leer(*bytes);
}

}  // namespace diario
