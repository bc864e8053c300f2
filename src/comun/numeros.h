// Reading of the unsigned numbers that the command line and the environment carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace comun {

// An unsigned 64-bit decimal with an optional leading "+"; nothing else, no overflow.
std::optional<std::uint64_t> leer_natural(std::string_view texto);

}  // namespace comun
