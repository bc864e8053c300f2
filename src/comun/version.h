// The program's version, as "--version", "capacidades", the snapshot and the log report it.
#pragma once

#include <string_view>

namespace comun {

inline constexpr std::string_view kVersion = "1.1.0";

}  // namespace comun
