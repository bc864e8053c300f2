#include "comun/hilo.h"

#include <cctype>
#include <vector>

namespace comun {

std::string nombre_de_hilo(std::string_view nombre) {
  std::string s(nombre);
  while (s.size() > kLargoNombreHilo) {
    // Find the longest run of letters; shorten it by one byte.
    std::size_t mejor_ini = 0, mejor_largo = 0;
    for (std::size_t i = 0; i < s.size();) {
      if (!std::isalpha(static_cast<unsigned char>(s[i]))) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
      if (j - i > mejor_largo) {
        mejor_ini = i;
        mejor_largo = j - i;
      }
      i = j;
    }
    if (mejor_largo <= 1) {
      s.resize(kLargoNombreHilo);  // nothing left to shorten sensibly: keep the head
      break;
    }
    s.erase(mejor_ini + mejor_largo - 1, 1);
  }
  return s;
}

}  // namespace comun
