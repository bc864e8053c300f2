// Loudspeakers or headphones, from an output's active port: echo ducking depends on it.
#pragma once

#include <optional>
#include <string_view>

namespace fuentes::captura {

enum class TipoDePuerto { Desconocido, Altavoz, Auriculares, Cascos, Auricular, ManosLibres, Otro };

// The port's type decides; an unknown type falls back on words in the port's name; else absent.
std::optional<bool> altavoces_de_puerto(TipoDePuerto tipo, std::string_view nombre);

}  // namespace fuentes::captura
