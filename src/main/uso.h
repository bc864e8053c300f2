// The one way usage and environment errors leave the program: "kesp-captura: {message}" on
// standard error and status 2.
#pragma once

#include <string_view>

namespace principal {

inline constexpr int kEstadoUso = 2;

[[noreturn]] void uso(std::string_view mensaje);

}  // namespace principal
