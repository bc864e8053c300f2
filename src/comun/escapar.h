// Text that came from outside (a client's command name or device id, a path, a system message)
// on its way into a line-oriented log: a line feed in it must not forge a line of its own, and
// a terminal escape must not reach whoever reads the log in a terminal.
#pragma once

#include <string>
#include <string_view>

namespace comun {

// `texto` with every control character written out: "\n", "\r", "\t", "\\" for the backslash
// itself, and "\u00XX" for the other C0 and C1 controls, DEL, U+2028 and U+2029. Everything else
// (valid or not) is copied as it is; a text without controls comes back unchanged.
std::string escapar_controles(std::string_view texto);

}  // namespace comun
