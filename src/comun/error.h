// An error as a value: the system error kind (errno, 0 when none) and the text shown to the user.
// Keeping the kind lets callers tell a full disk from every other failure.
#pragma once

#include <cerrno>
#include <expected>
#include <string>

namespace comun {

struct Error {
  int codigo = 0;       // errno value, or 0 for errors that do not come from the system
  std::string mensaje;  // text for logs, replies and `uso`

  // A system error: the kind and the system's own description, as "strerror" gives it.
  static Error del_sistema(int codigo);
  // Same, with the operation in front: "{que}: {description}".
  static Error del_sistema(int codigo, std::string_view que);
  static Error texto(std::string mensaje) { return Error{0, std::move(mensaje)}; }

  // Storage full or quota exceeded: the two kinds that mean "disk full".
  bool disco_lleno() const { return codigo == ENOSPC || codigo == EDQUOT; }
};

template <class T>
using Resultado = std::expected<T, Error>;

// Shorthand for the failing branch: `return fallo(Error::del_sistema(errno));`
inline std::unexpected<Error> fallo(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace comun
