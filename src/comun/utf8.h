// UTF-8 validity, as the command line and the control channel need it.
#pragma once

#include <string>
#include <string_view>

namespace comun {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool utf8_valido(std::string_view bytes);

// The bytes with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string utf8_con_reemplazos(std::string_view bytes);

}  // namespace comun
