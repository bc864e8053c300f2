/*
 * Tells loudspeakers from headphones: a definite port type answers at once, and the other two
 * types go on to a lower-cased word search of the name.
 */
#include "fuentes/puerto.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace fuentes::captura {

std::optional<bool> altavoces_de_puerto(TipoDePuerto tipo, std::string_view nombre) {
  switch (tipo) {
    case TipoDePuerto::Altavoz: return true;
    case TipoDePuerto::Auriculares:
    case TipoDePuerto::Cascos:
    case TipoDePuerto::Auricular:
    case TipoDePuerto::ManosLibres: return false;
    case TipoDePuerto::Desconocido:
    case TipoDePuerto::Otro: break;
  }
  std::string n(nombre);
  std::ranges::transform(n, n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Names as sound servers give them: "analog-output-speaker", "[Out] Headphones", "headset-output".
  constexpr std::array kCascos{"headphone", "headset", "earpiece", "handsfree", "hands-free"};
  // These words are tried before "speaker", so "Speaker + Headphones" gives false. A name with
  // none of the words, such as "hdmi-output-0", gives an absent result.
  for (const char* p : kCascos)
    if (n.find(p) != std::string::npos) return false;
  if (n.find("speaker") != std::string::npos) return true;
  return std::nullopt;
}

}  // namespace fuentes::captura
