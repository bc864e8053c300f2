/*
 * Cuts a socket's bytes into bounded lines and trims blanks from text. `leer` takes bytes from a
 * buffer and calls `recv` only when that is empty, so whatever follows a newline waits for the
 * next call. A character split by the length bound moves to `pendiente_`, which starts the next
 * piece. While a limit is set, `a_tiempo` waits for data ahead of each `recv`.
 */
#include "control/lineas.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "comun/utf8.h"

namespace control {

namespace {

// Bytes of the character that starts with `b` (1 for anything that cannot start one).
std::size_t largo_de_caracter(unsigned char b) {
  if (b >= 0xF0 && b <= 0xF7) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// How many trailing bytes of `s` are an incomplete character that the next read may finish.
std::size_t caracter_a_medias(std::string_view s) {
  // Ending in E2 82, the second step finds E2, which needs 3 bytes but has 2: returns 2. With E2
  // 82 AC it returns 0.
  for (std::size_t atras = 1; atras <= 4 && atras <= s.size(); ++atras) {
    const auto b = static_cast<unsigned char>(s[s.size() - atras]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return largo_de_caracter(b) > atras ? atras : 0;
  }
  return 0;
}

bool es_blanco(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed character at the start of `s`.
std::uint32_t decodificar(std::string_view s, std::size_t largo) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (largo) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

}  // namespace

Lectura LectorDeLineas::leer(std::string& linea, std::size_t maximo) {
  linea.clear();
  linea.swap(pendiente_);
  bool completa = false;
  while (!completa && linea.size() < maximo) {
    if (inicio_ == fin_) {
      // Checked only before touching the socket: bytes already buffered are handed out even after
      // the limit.
      if (limite_ && !a_tiempo()) return Lectura::Error;
      const ssize_t n = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Lectura::Error;
      // A last line without a newline is still delivered; the call after it reports `Fin`.
      if (n == 0) break;
      inicio_ = 0;
      fin_ = static_cast<std::size_t>(n);
    }
    const std::size_t cabe = std::min(fin_ - inicio_, maximo - linea.size());
    const char* desde = buffer_.data() + inicio_;
    const void* salto = std::memchr(desde, '\n', cabe);
    const std::size_t tomar = salto ? static_cast<const char*>(salto) - desde + 1 : cabe;
    linea.append(desde, tomar);
    inicio_ += tomar;
    completa = salto != nullptr;
  }
  if (linea.empty()) return Lectura::Fin;
  if (!completa && linea.size() == maximo) {
    const std::size_t atras = caracter_a_medias(linea);
    // A piece that is nothing but an unfinished character is not held back, as that would return
    // an empty line; it fails the UTF-8 check instead.
    if (atras < linea.size()) {
      pendiente_.assign(linea, linea.size() - atras);
      linea.resize(linea.size() - atras);
    }
  }
  return comun::utf8_valido(linea) ? Lectura::Linea : Lectura::Error;
}

bool LectorDeLineas::a_tiempo() const {
  for (;;) {
    // Rounded up, so that a remaining 0.4 ms waits 1 ms instead of counting as expired.
    const auto queda = std::chrono::ceil<std::chrono::milliseconds>(*limite_ - std::chrono::steady_clock::now());
    if (queda.count() <= 0) return false;
    pollfd p{socket_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(queda.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string_view recortar_blancos(std::string_view texto) {
  while (!texto.empty()) {
    const std::size_t n = std::min(largo_de_caracter(static_cast<unsigned char>(texto[0])), texto.size());
    if (!es_blanco(decodificar(texto, n))) break;
    texto.remove_prefix(n);
  }
  while (!texto.empty()) {
    // Steps back over continuation bytes to the lead byte: for E3 80 80, `n` reaches 3 and U+3000
    // is removed whole.
    std::size_t n = 1;
    while (n < texto.size() && n < 4 && (static_cast<unsigned char>(texto[texto.size() - n]) & 0xC0) == 0x80) ++n;
    if (!es_blanco(decodificar(texto.substr(texto.size() - n), n))) break;
    texto.remove_suffix(n);
  }
  return texto;
}

}  // namespace control
