/*
 * Parses bytes into a tree of values by recursive descent, stopping at the first fault. A
 * dispatcher looks at one character and calls the routine for that kind of value, and objects and
 * lists call the dispatcher again for what they hold. The read index and the line and column move
 * together, one byte at a time, so each value, key and error can be placed. Inner routines return
 * false after storing the error in the reader, and the outermost call turns that into the result.
 */
#include "diario/lector_json.h"

#include <fmt/format.h>

#include "comun/utf8.h"

namespace diario {

comun::Error error_en(Posicion p, std::string_view que) {
  return comun::Error::texto(fmt::format("línea {}, columna {}: {}", p.linea, p.columna, que));
}

namespace {

using Tipo = ValorJson::Tipo;

// Holds a view of the input, which must outlive it, and is good for a single parse since the index
// is not reset.
class Lector {
 public:
  explicit Lector(std::string_view b) : b_(b) {}

  comun::Resultado<ValorJson> todo() {
    ValorJson v;
    if (!valor(v, 0)) return comun::fallo(std::move(error_));
    espacios();
    // A full parse must use up the input: "{} x" fails here, at the x.
    if (i_ < b_.size()) return comun::fallo(error_en(pos_, "texto después del valor"));
    return v;
  }

 private:
  std::string_view b_;
  std::size_t i_ = 0;
  Posicion pos_;
  comun::Error error_;

  // Reports the current position, so it has to be called before moving past the offending byte. It
  // returns false so that callers can fail in one statement.
  bool falla(std::string_view que) {
    error_ = error_en(pos_, que);
    return false;
  }
  bool fin() const { return i_ >= b_.size(); }
  char actual() const { return b_[i_]; }
  void avanzar() {
    if (b_[i_] == '\n') {
      ++pos_.linea;
      pos_.columna = 1;
    } else {
      ++pos_.columna;
    }
    ++i_;
  }
  void espacios() {
    while (!fin() && (actual() == ' ' || actual() == '\t' || actual() == '\n' || actual() == '\r')) avanzar();
  }
  bool literal(std::string_view palabra) {
    // substr shortens itself at the end of the input, so a cut "tru" simply compares unequal, and
    // the error points at the start of the word.
    if (b_.substr(i_, palabra.size()) != palabra) return falla("valor no válido");
    for (std::size_t k = 0; k < palabra.size(); ++k) avanzar();
    return true;
  }

  bool valor(ValorJson& v, int nivel) {
    espacios();
    if (fin()) return falla("fin inesperado del texto");
    // Taken after the white space, so errors about this value point at its first character.
    v.pos = pos_;
    switch (actual()) {
      case '{': return objeto(v, nivel);
      case '[': return lista(v, nivel);
      case '"': v.tipo = Tipo::Texto; return cadena(v.texto);
      case 't': v.tipo = Tipo::Booleano; v.booleano = true; return literal("true");
      case 'f': v.tipo = Tipo::Booleano; return literal("false");
      case 'n': v.tipo = Tipo::Nulo; return literal("null");
      // Any other character is tried as a number, and numero refuses it if no digit follows the
      // optional minus.
      default: v.tipo = Tipo::Numero; return numero(v.texto);
    }
  }

  bool objeto(ValorJson& v, int nivel) {
    // The root has level 0, so 256 nested containers are accepted and the 257th is refused. This
    // bounds the recursion and with it the stack.
    if (nivel >= kAnidamientoMaximo) return falla("anidamiento demasiado profundo");
    v.tipo = Tipo::Objeto;
    avanzar();
    espacios();
    // The empty object is settled before the loop. Inside the loop a key is mandatory, which is
    // how a trailing comma, as in {"a":1,}, gets refused.
    if (!fin() && actual() == '}') {
      avanzar();
      return true;
    }
    for (;;) {
      espacios();
      if (fin() || actual() != '"') return falla("se esperaba una clave entre comillas");
      // Saved before the key is consumed, so that a repeated key can later be reported where it
      // starts.
      const Posicion pos_clave = pos_;
      std::string clave;
      if (!cadena(clave)) return false;
      espacios();
      if (fin() || actual() != ':') return falla("se esperaba ':'");
      avanzar();
      ValorJson hijo;
      if (!valor(hijo, nivel + 1)) return false;
      v.miembros.push_back(Miembro{std::move(clave), pos_clave, std::move(hijo)});
      espacios();
      if (fin()) return falla("fin inesperado del texto");
      if (actual() == ',') {
        avanzar();
        continue;
      }
      if (actual() == '}') {
        avanzar();
        return true;
      }
      return falla("se esperaba ',' o '}'");
    }
  }

  bool lista(ValorJson& v, int nivel) {
    if (nivel >= kAnidamientoMaximo) return falla("anidamiento demasiado profundo");
    v.tipo = Tipo::Lista;
    avanzar();
    espacios();
    if (!fin() && actual() == ']') {
      avanzar();
      return true;
    }
    // After a comma another value must follow: in "[1,]" the bracket reaches numero and fails as
    // an invalid value.
    for (;;) {
      ValorJson hijo;
      if (!valor(hijo, nivel + 1)) return false;
      v.elementos.push_back(std::move(hijo));
      espacios();
      if (fin()) return falla("fin inesperado del texto");
      if (actual() == ',') {
        avanzar();
        continue;
      }
      if (actual() == ']') {
        avanzar();
        return true;
      }
      return falla("se esperaba ',' o ']'");
    }
  }

  bool digito() const { return !fin() && actual() >= '0' && actual() <= '9'; }

  // The literal is kept as text; the journal decides which numbers it accepts.
  bool numero(std::string& texto) {
    const std::size_t inicio = i_;
    if (!fin() && actual() == '-') avanzar();
    if (!digito()) return falla("valor no válido");
    // A leading zero stands alone. In "[01]" the number ends after the 0 and the list then
    // complains about the 1.
    if (actual() == '0') {
      avanzar();
    } else {
      while (digito()) avanzar();
    }
    if (!fin() && actual() == '.') {
      avanzar();
      if (!digito()) return falla("número mal formado");
      while (digito()) avanzar();
    }
    if (!fin() && (actual() == 'e' || actual() == 'E')) {
      avanzar();
      if (!fin() && (actual() == '+' || actual() == '-')) avanzar();
      if (!digito()) return falla("número mal formado");
      while (digito()) avanzar();
    }
    texto.assign(b_.substr(inicio, i_ - inicio));
    return true;
  }

  // Reads exactly four hex digits, in either case, most significant first: "00e9" goes 0, 0, 14,
  // 233. On a bad digit the position stays on it.
  bool hex4(std::uint32_t& u) {
    u = 0;
    for (int k = 0; k < 4; ++k) {
      if (fin()) return falla("fin inesperado del texto");
      const char c = actual();
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return falla("escape \\u mal formado");
      u = u * 16 + d;
      avanzar();
    }
    return true;
  }

  // Appends a code point as one to four bytes: 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC. The
  // caller has already ruled out lone surrogates, and a pair cannot exceed 0x10FFFF.
  static void utf8(std::string& s, std::uint32_t u) {
    if (u < 0x80) {
      s.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (u >> 6)));
      s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (u >> 12)));
      s.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (u >> 18)));
      s.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }

  // The current character must be the opening quote. Decoded text is appended to s, so callers
  // pass an empty string.
  bool cadena(std::string& s) {
    const Posicion inicio = pos_;
    avanzar();  // the opening quote
    for (;;) {
      if (fin()) return falla("cadena sin cerrar");
      const char c = actual();
      if (c == '"') {
        avanzar();
        break;
      }
      if (static_cast<unsigned char>(c) < 0x20) return falla("carácter de control en una cadena");
      if (c != '\\') {
        // Bytes from 0x80 up are copied unchecked here; the whole string is validated once it is
        // closed.
        s.push_back(c);
        avanzar();
        continue;
      }
      avanzar();
      if (fin()) return falla("cadena sin cerrar");
      const char e = actual();
      avanzar();
      switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          std::uint32_t u;
          if (!hex4(u)) return false;
          // A low surrogate may only come second, so meeting one first is an error.
          if (u >= 0xDC00 && u <= 0xDFFF) return falla("sustituto UTF-16 suelto");
          if (u >= 0xD800 && u <= 0xDBFF) {
            std::uint32_t bajo;
            if (b_.substr(i_, 2) != "\\u") return falla("sustituto UTF-16 suelto");
            avanzar();
            avanzar();
            if (!hex4(bajo)) return false;
            if (bajo < 0xDC00 || bajo > 0xDFFF) return falla("sustituto UTF-16 suelto");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (bajo - 0xDC00);
          }
          utf8(s, u);
          break;
        }
        default: return falla("escape no válido");
      }
    }
    // By now the position is past the closing quote, so the error uses the saved start of the
    // string.
    if (!comun::utf8_valido(s)) {
      error_ = error_en(inicio, "cadena con UTF-8 no válido");
      return false;
    }
    return true;
  }
};

}  // namespace

comun::Resultado<ValorJson> leer_json(std::string_view bytes) { return Lector(bytes).todo(); }

}  // namespace diario
