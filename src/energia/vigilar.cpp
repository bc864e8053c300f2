#include "energia/vigilar.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "comun/hilo.h"
#include "comun/senal.h"
#include "energia/so.h"

namespace energia {
namespace {

using namespace std::chrono_literals;

constexpr auto kEsperaTerminar = 3s;

// The signal that asked the process to end, set by the handler, which then wakes the watch: SIGTERM
// (the session ends), SIGINT (Ctrl-C) or SIGHUP (the terminal was closed). The first one counts;
// one that comes while the engine seals changes nothing, so a second Ctrl-C cannot cut the seal
// short. The watch sleeps on the word until a signal comes, so it costs nothing while none does.
// A handler rather than a thread waiting with the signals blocked (sigwait): that needs them
// blocked in every thread of the process, including the ones audio libraries start on their own,
// and every child spawned would inherit the block.
std::atomic<int> g_senal{0};
comun::Senal g_senal_terminar;
static_assert(std::atomic<int>::is_always_lock_free, "written from a signal handler");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "changed from a signal handler");

constexpr int kSenales[] = {SIGTERM, SIGINT, SIGHUP};

void por_omision(int senal) {
  struct sigaction accion {};
  accion.sa_handler = SIG_DFL;
  sigemptyset(&accion.sa_mask);
  sigaction(senal, &accion, nullptr);
}

void terminar() {
  comun::nombrar_hilo("terminar");
  int senal = 0;
  for (;;) {
    const std::uint32_t visto = g_senal_terminar.leer();
    if ((senal = g_senal.load()) != 0) break;
    g_senal_terminar.esperar(visto);
  }
  if (auto motor = so::motor()) {
    auto [acuse, espera] = control::crear_acuse();
    if (motor->enviar(control::Energia{control::Termina{std::move(acuse), senal}})) espera.esperar(kEsperaTerminar);
  }
  // Whatever the engine did, the process ends by the signal it was sent (a shell then reports
  // 130 for Ctrl-C, as for any program). Unblocked here, in case this thread inherited a block.
  por_omision(senal);
  sigset_t una;
  sigemptyset(&una);
  sigaddset(&una, senal);
  pthread_sigmask(SIG_UNBLOCK, &una, nullptr);
  std::raise(senal);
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
void al_terminar(int senal) {
  const int error = errno;
  int ninguna = 0;
  g_senal.compare_exchange_strong(ninguna, senal);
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
  struct sigaction accion {};
  accion.sa_handler = so::al_terminar;
  accion.sa_flags = SA_RESTART;
  sigemptyset(&accion.sa_mask);
  std::vector<int> atendidas;
  for (int senal : kSenales) {
    // A signal ignored from the start stays ignored: "nohup" (SIGHUP) and a background job of a
    // shell without job control (SIGINT) ask that the recording outlive the terminal.
    struct sigaction antes {};
    if (senal != SIGTERM && sigaction(senal, nullptr, &antes) == 0 && antes.sa_handler == SIG_IGN) continue;
    if (sigaction(senal, &accion, nullptr) == 0) atendidas.push_back(senal);
  }
  try {
    std::thread(terminar).detach();
  } catch (const std::system_error&) {
    // Nothing to report to: the process then simply dies by the signal's default action.
    for (int senal : atendidas) por_omision(senal);
  }
}

}  // namespace energia
