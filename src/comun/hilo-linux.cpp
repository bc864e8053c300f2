/*
 * Linux's pthread_setname_np takes the target thread, so the caller passes itself.
 */
#include <pthread.h>

#include "comun/hilo.h"

namespace comun {

void nombrar_hilo(std::string_view nombre) {
  const std::string corto = nombre_de_hilo(nombre);
  pthread_setname_np(pthread_self(), corto.c_str());
}

}  // namespace comun
