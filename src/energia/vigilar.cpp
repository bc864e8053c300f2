#include "energia/vigilar.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "comun/hilo.h"
#include "energia/so.h"

namespace energia {
namespace {

using namespace std::chrono_literals;

constexpr auto kEsperaTerminar = 3s;
constexpr auto kSondeoTerminar = 50ms;

std::atomic<bool> g_terminar{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

void terminar() {
  comun::nombrar_hilo("terminar");
  while (!g_terminar.load()) std::this_thread::sleep_for(kSondeoTerminar);
  if (auto motor = so::motor()) {
    auto [acuse, espera] = control::crear_acuse();
    if (motor->enviar(control::Energia{control::Termina{std::move(acuse)}})) espera.esperar(kEsperaTerminar);
  }
  // Whatever the engine did, the process ends by the signal it was sent.
  std::signal(SIGTERM, SIG_DFL);
  std::raise(SIGTERM);
}

}  // namespace

namespace so {

namespace {
std::mutex g_cerrojo_motor;
std::optional<control::Remitente> g_motor;
}  // namespace

std::optional<control::Remitente> motor() {
  std::lock_guard cerrojo(g_cerrojo_motor);
  return g_motor;
}

void al_terminar(int) { g_terminar.store(true); }

}  // namespace so

void vigilar(control::Remitente motor) {
  {
    std::lock_guard cerrojo(so::g_cerrojo_motor);
    if (so::g_motor) return;
    so::g_motor = std::move(motor);
  }
  so::vigilar_energia();  // the platform's power watch, where there is one
  std::signal(SIGTERM, so::al_terminar);
  try {
    std::thread(terminar).detach();
  } catch (const std::system_error&) {
    // Nothing to report to: the process then simply dies by SIGTERM's default action.
    std::signal(SIGTERM, SIG_DFL);
  }
}

}  // namespace energia
