// Inputs that stop delivering, and what the engine does after the machine slept.
#include <fmt/format.h>

#include <chrono>

#include "motor/motor.h"

namespace motor {
namespace {

// The give-up note in informar_esperas prints this limit as a literal 10, so the two change
// together.
constexpr auto kAbandono = std::chrono::seconds(10);
constexpr std::uint64_t kRotarTrasMs = 120000;

}  // namespace

// Opens a wait for each flagged input, dated from `desde` and tied to the current capture
// position. An input whose wait is already open keeps its first start, so repeated calls neither
// shorten the reported time nor log twice.
void Motor::espera_agotada(bool micro, bool sistema, Instante desde) {
  const Instante ahora = reloj->ahora();
  auto registrar = [&](std::optional<Espera>& espera, const char* nombre) {
    if (espera) return;
    espera = Espera{desde, capturado_ms()};
    anotar(fmt::format("espera agotada: {} sin entregar desde hace {} ms, en {} ms", nombre, ms_entre(desde, ahora),
                       espera->posicion_ms));
  };
  if (micro) registrar(espera_micro, "micro");
  if (sistema) registrar(espera_sistema, "sistema");
}

// Closes an open wait when its channel is up to date again, or after ten seconds without that.
// Giving up only clears the record: the source is not stopped, and a later stall can open a new
// wait.
void Motor::informar_esperas() {
  const Instante ahora = reloj->ahora();
  auto informar = [&](std::optional<Espera>& espera, const mezclador::Canal& canal, const char* nombre) {
    if (!espera) return;
    if (canal.al_dia()) {
      anotar(fmt::format("vuelve: {} tras {} ms (la espera se agotó en {} ms)", nombre, ms_entre(espera->desde, ahora),
                         espera->posicion_ms));
      espera.reset();
    } else if (ahora - espera->desde >= kAbandono) {
      anotar(fmt::format("no vuelve: {} en {} s", nombre, 10));
      espera.reset();
    }
  };
  informar(espera_micro, canal_micro, "micro");
  informar(espera_sistema, canal_sistema, "sistema");
}

// The gap is entered before tras_dormir, which may rotate to a new part, and only while recording;
// the sources are restarted in either case.
void Motor::despertar(std::uint64_t ms) {
  anotar(fmt::format("despierta tras {} ms", ms));
  if (escritor.diario.estado == diario::Estado::Recording) hueco(ms, "suspension");
  tras_dormir(ms);
}

void Motor::tras_dormir(std::uint64_t ms) {
  // Strictly longer: 120000 ms asleep keeps the current part, 120001 ms starts another. A failed
  // rotation is logged and the sources still restart.
  if (ms > kRotarTrasMs && escritor.diario.estado == diario::Estado::Recording) {
    if (auto r = rotar(); !r) anotar(fmt::format("rotar al despertar: {}", r.error()));
  }
  fuente_micro->parar();
  if (auto r = fuente_micro->arrancar(); !r) anotar(fmt::format("micrófono: {}", r.error().mensaje));
  if (sistema_activo) {
    fuente_sistema->parar();
    if (auto r = fuente_sistema->arrancar(); !r) anotar(fmt::format("audio del equipo: {}", r.error().mensaje));
  }
}

void Motor::recoger_sucesos() {
  auto lista = fuente_micro->sucesos();
  auto mas = fuente_sistema->sucesos();
  lista.insert(lista.end(), std::make_move_iterator(mas.begin()), std::make_move_iterator(mas.end()));
  for (const auto& s : lista) {
    if (const auto* a = std::get_if<fuentes::Aviso>(&s)) {
      anotar(fmt::format("aviso {}", a->tipo));
      emitir("aviso", {{"tipo", a->tipo}});
    } else {
      anotar(std::get<fuentes::Nota>(s).texto);
    }
  }
  // Unknown loudspeakers count as false here, and the mix then never ducks the microphone.
  altavoces = fuente_sistema->altavoces().value_or(false);
}

}  // namespace motor
