// Line framing of the control channel: a buffered reader that hands out lines of bounded length
// (a longer line arrives in pieces), only ever as whole UTF-8 text, and the trimming of the
// Unicode white space around a line.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace control {

inline constexpr std::size_t kMaximoLinea = 65536;

enum class Lectura { Linea, Fin, Error };

// Reads from a socket it does not own.
class LectorDeLineas {
 public:
  explicit LectorDeLineas(int socket) : socket_(socket) {}

  // Fills `linea` with the next line, its "\n" included when it had one, at most `maximo` bytes.
  // A piece cut from a longer line ends on a character boundary: the cut never turns valid text
  // invalid. Fin: the stream ended with nothing pending. Error: a read error (a receive timeout
  // included) or bytes that are not UTF-8.
  Lectura leer(std::string& linea, std::size_t maximo = kMaximoLinea);

  // From now on every read must finish before `limite` (none: no limit); a late one is an error.
  void limitar(std::optional<std::chrono::steady_clock::time_point> limite) { limite_ = limite; }

  // True when bytes already read wait in the buffer (the next `leer` may not touch the socket).
  bool hay_pendiente() const { return inicio_ < fin_ || !pendiente_.empty(); }

 private:
  bool a_tiempo() const;  // waits until the socket is readable, false once `limite_` passed

  int socket_;
  std::array<char, 8192> buffer_{};
  std::size_t inicio_ = 0, fin_ = 0;
  std::string pendiente_;  // the start of a character held back from the previous piece
  std::optional<std::chrono::steady_clock::time_point> limite_;
};

// `texto` without the Unicode White_Space characters at both ends (`texto` is valid UTF-8).
std::string_view recortar_blancos(std::string_view texto);

}  // namespace control
