#include "energia/vigilar.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "comun/hilo.h"
#include "comun/senal.h"
#include "energia/so.h"

namespace energia {
namespace {

using namespace std::chrono_literals;

constexpr auto kEsperaTerminar = 3s;

// Set by the handler, which then wakes the watch. The watch sleeps on the word until a signal
// comes, so it costs nothing while none does. A handler rather than a thread waiting with the
// signal blocked (sigwait): that needs SIGTERM blocked in every thread of the process, including
// the ones audio libraries start on their own, and every child spawned would inherit the block.
std::atomic<bool> g_terminar{false};
comun::Senal g_senal_terminar;
static_assert(std::atomic<bool>::is_always_lock_free, "written from a signal handler");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "changed from a signal handler");

void terminar() {
  comun::nombrar_hilo("terminar");
  for (;;) {
    const std::uint32_t visto = g_senal_terminar.leer();
    if (g_terminar.load()) break;
    g_senal_terminar.esperar(visto);
  }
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

// Only lock-free atomics and the futex system call: safe in signal context. errno is kept for the
// code the signal interrupted.
void al_terminar(int) {
  const int error = errno;
  g_terminar.store(true);
  g_senal_terminar.avisar_todos();
  errno = error;
}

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
