#include "comun/descriptores.h"

#include <sys/resource.h>

namespace comun {

void subir_limite_de_descriptores() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return;
  const rlim_t antes = l.rlim_cur;
  // A system may report an unlimited hard limit and still refuse a soft one that large (one
  // takes at most OPEN_MAX): halving from the hard limit finds the largest it takes in a few tries.
  for (rlim_t objetivo = l.rlim_max; objetivo > antes; objetivo /= 2) {
    l.rlim_cur = objetivo;
    if (::setrlimit(RLIMIT_NOFILE, &l) == 0) return;
  }
}

}  // namespace comun
