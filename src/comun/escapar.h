// Text that came from outside (a client's command name or device id, a path, a system message,
// a line from a recorder) on its way into a line-oriented log or a terminal: a line feed in it
// must not forge a line of its own, a terminal escape must not reach whoever reads it in a
// terminal, and a bidirectional control must not reorder what is shown around it.
#pragma once

#include <string>
#include <string_view>

namespace comun {

// `texto` with every control character written out: "\n", "\r", "\t", "\\" for the backslash
// itself, and "\u00XX" / "\uXXXX" for the other C0 and C1 controls, DEL, U+2028 and U+2029, and
// the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069).
// Everything else (valid or not) is copied as it is; a text without controls comes back unchanged.
std::string escapar_controles(std::string_view texto);

// A JSON text (as `compacto` writes it, C0 controls already escaped) with the controls that JSON
// lets through raw (DEL, C1, U+2028, U+2029 and the bidirectional ones) written as "\uXXXX":
// the same JSON value, safe to print to a terminal.
std::string controles_en_json(std::string_view json);

}  // namespace comun
