/*
 * Presents a steady clock with the time asleep taken out, and hands out this process's single
 * instance of it.
 */
#include "motor/reloj.h"

#include "comun/reloj.h"

namespace motor {
namespace {

struct RelojDelSistema final : Reloj {
  Instante ahora() override { return std::chrono::steady_clock::now() - adelanto_dormido(); }
  std::uint64_t pared_ms() override { return comun::ahora_ms(); }
  std::optional<std::uint64_t> dormido_ms() override { return tiempo_dormido_ms(); }
  std::optional<control::Mensaje> esperar(control::Receptor& buzon, Instante limite) override {
    // `limite` is on the scale of ahora(), so the offset goes back on; without it the wait would
    // end early.
    return buzon.esperar_hasta(limite + adelanto_dormido());
  }
};

}  // namespace

Reloj& reloj_del_sistema() {
  static RelojDelSistema reloj;
  return reloj;
}

}  // namespace motor
