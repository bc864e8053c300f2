// Linux has no capture backend yet. The thread reports that honestly: state "noDisponible" and
// one note per start, then it waits, as a capture that cannot work does, for its stop flag.
#include <chrono>
#include <thread>

#include "comun/hilo.h"
#include "fuentes/captura.h"

namespace fuentes {

void Captura::hilo() {
  comun::nombrar_hilo(equipo_ ? "equipo" : "microfono");
  entrada_->estado.store(mezclador::kNoDisponible);
  avisar(Nota{equipo_ ? "audio del equipo: este sistema no tiene captura de audio"
                      : "micrófono: este sistema no tiene captura de audio"});
  while (!parar_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace fuentes
