// The journal's bytes and its atomic save.
#include <charconv>

#include "comun/utf8.h"
#include "diario/diario.h"
#include "disco/atomico.h"

namespace diario {
namespace {

// The 24 bytes hold the longest 64-bit value, which has 20 digits, so the result needs no error
// check. to_chars writes no terminator, hence the append up to r.ptr.
void numero(std::string& s, std::uint64_t v) {
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  s.append(b, r.ptr);
}

// Length of the well-formed UTF-8 character at the start of `t`, or 0 when it is not one.
std::size_t caracter_valido(std::string_view t) {
  // The caller must pass a non-empty view. The lead byte picks the length: 0xC3 gives 2, so "ñ"
  // (C3 B1) is checked as two bytes. A continuation byte such as 0xB1 in lead position gives 0.
  const auto c = static_cast<unsigned char>(t[0]);
  const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || n > t.size() || !comun::utf8_valido(t.substr(0, n))) return 0;
  return n;
}

// Writes a quoted JSON string that the journal's own reader accepts: that reader refuses raw
// control characters and invalid UTF-8, so neither may reach the file.
void cadena(std::string& s, std::string_view t) {
  static constexpr char kHex[] = "0123456789abcdef";
  s.push_back('"');
  while (!t.empty()) {
    const char c = t[0];
    const auto u = static_cast<unsigned char>(c);
    std::size_t n = 1;
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\b': s += "\\b"; break;
      case '\t': s += "\\t"; break;
      case '\n': s += "\\n"; break;
      case '\f': s += "\\f"; break;
      case '\r': s += "\\r"; break;
      default:
        if (u < 0x20) {
          s += "\\u00";
          s.push_back(kHex[u >> 4]);
          s.push_back(kHex[u & 0xf]);
        } else if (u < 0x80) {
          s.push_back(c);
        } else if ((n = caracter_valido(t)) != 0) {
          s.append(t.substr(0, n));
        } else {
          // A byte that is not UTF-8 would make the file unreadable for good: U+FFFD instead.
          s += "\xEF\xBF\xBD";
          // Steps over one byte, not a whole sequence, so that a good character right after the
          // bad byte is still kept.
          n = 1;
        }
    }
    t.remove_prefix(n);
  }
  s.push_back('"');
}

// An empty optional becomes null and a present but empty string becomes "", so the two stay
// distinct when read back.
void opcional(std::string& s, const std::optional<std::string>& v) {
  if (v) cadena(s, *v);
  else s += "null";
}

void booleano(std::string& s, bool v) { s += v ? "true" : "false"; }

}  // namespace

// These words are also what the reader compares against, so changing one makes journals already on
// disk unreadable.
std::string_view nombre_de(Estado e) {
  switch (e) {
    case Estado::Recording: return "Recording";
    case Estado::Paused: return "Paused";
    case Estado::Sealed: return "Sealed";
  }
  return "Recording";
}

std::string Diario::texto() const {
  std::string s;
  s.reserve(512 + huecos.size() * 160);
  // The separator goes before each key except the first, so no comma is left after the last value.
  auto clave = [&s](std::string_view k, bool primera = false) {
    if (!primera) s += ",\n";
    s += "  \"";
    s += k;
    s += "\": ";
  };
  s += "{\n";
  clave("version", true), numero(s, version);
  clave("meetingId"), cadena(s, meeting_id);
  clave("estado"), cadena(s, nombre_de(estado));
  clave("parte"), numero(s, parte);
  clave("indice"), numero(s, indice);
  clave("tramasDeLaParte"), numero(s, tramas_de_la_parte);
  clave("tramas"), numero(s, tramas);
  clave("inicioMs"), numero(s, inicio_ms);
  clave("ultimaSenalMs"), numero(s, ultima_senal_ms);
  clave("audioDelEquipo"), booleano(s, audio_del_equipo);
  clave("entradaId"), opcional(s, entrada_id);
  clave("huecos");
  // The key is written even with no gaps, because the reader requires it.
  if (huecos.empty()) {
    s += "[]";
  } else {
    s += "[\n";
    for (std::size_t i = 0; i < huecos.size(); ++i) {
      const Hueco& h = huecos[i];
      s += i == 0 ? "    {\n" : ",\n    {\n";
      s += "      \"id\": ", cadena(s, h.id);
      s += ",\n      \"posicionMs\": ", numero(s, h.posicion_ms);
      s += ",\n      \"duracionMs\": ", numero(s, h.duracion_ms);
      s += ",\n      \"motivo\": ", cadena(s, h.motivo);
      s += "\n    }";
    }
    s += "\n  ]";
  }
  clave("huerfana"), booleano(s, huerfana);
  clave("salidaId"), opcional(s, salida_id);
  clave("microSilenciado"), booleano(s, micro_silenciado);
  s += "\n}";
  return s;
}

// The full text is built in memory before the disk is touched, and a failed write is handed to the
// caller as it comes.
comun::Resultado<void> Diario::guardar(const std::filesystem::path& carpeta) const {
  return disco::escribir_atomico(carpeta, kNombre, texto());
}

}  // namespace diario
