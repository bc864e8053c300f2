#include <pthread.h>

#include "comun/hilo.h"

namespace comun {

// Darwin names only the calling thread.
void nombrar_hilo(std::string_view nombre) {
  const std::string corto = nombre_de_hilo(nombre);
  pthread_setname_np(corto.c_str());
}

}  // namespace comun
