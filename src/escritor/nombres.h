// The names a recording folder gives its parts and chunks, read back strictly: anything that
// does not match exactly is not ours and is left alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace escritor {

// "p{n}": n decimal, an optional leading "+", fitting in 32 bits.
std::optional<std::uint32_t> numero_de_parte(std::string_view nombre);

struct NombreDeTrozo {
  std::uint32_t indice = 0;
  std::uint64_t capturado_en_ms = 0;
};

// "{indice}-{capturadoEnMs}.webm.part", split at the first "-"; each number decimal with an
// optional leading "+".
std::optional<NombreDeTrozo> nombre_de_trozo_sin_sellar(std::string_view nombre);
// "{indice}-{capturadoEnMs}.webm", by the same rules.
std::optional<NombreDeTrozo> nombre_de_trozo_sellado(std::string_view nombre);

}  // namespace escritor
