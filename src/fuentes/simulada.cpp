#include "fuentes/simulada.h"

#include <fmt/format.h>

#include <system_error>

#include "comun/hilo.h"
#include "comun/reloj.h"
#include "fuentes/emisor.h"

namespace fuentes {
namespace {

using namespace std::chrono_literals;

constexpr auto kPausa = 10ms;

// Sleeps `ms`, waking every pause to see whether the thread must end: a long `retrasar` must not
// hold up `parar`. Delivery is the same as one long sleep.
void dormir(std::uint64_t ms, const std::atomic<bool>& parar) {
  const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto ahora = std::chrono::steady_clock::now();
    if (ahora >= fin) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(fin - ahora, kPausa));
    if (parar.load(std::memory_order_relaxed)) return;
  }
}

}  // namespace

std::unique_ptr<Simulada> Simulada::nueva(bool sistema, std::uint64_t origen_ms, double ppm) {
  return std::make_unique<Simulada>(sistema, origen_ms, ppm);
}

Simulada::Simulada(bool sistema, std::uint64_t origen_ms, double ppm)
    : sistema_(sistema), origen_ms_(origen_ms), ppm_(ppm), entrada_(mezclador::Entrada::nueva()) {}

Simulada::~Simulada() { parar(); }

comun::Resultado<void> Simulada::arrancar() {
  if (hilo_.joinable()) return {};
  parar_.store(false);
  const std::uint64_t ahora = comun::ahora_ms();
  const std::uint64_t desfase = ahora > origen_ms_ ? ahora - origen_ms_ : 0;
  // Every start begins a new thread clock, and a cut measured on the old one would replay on the
  // new one (a short cut made at minute 30 would become 30 minutes of silence): both start over.
  const auto inicio = std::chrono::steady_clock::now();
  {
    std::lock_guard l(cerrojo_inicio_);
    inicio_ = inicio;
  }
  cortar_hasta_.store(0);
  entrada_->abrir(kFrecuencia);
  try {
    hilo_ = std::thread([this, desfase, inicio] { hilo(desfase, inicio); });
  } catch (const std::system_error& e) {
    return comun::fallo(comun::Error::del_sistema(e.code().value()));
  }
  return {};
}

void Simulada::parar() {
  parar_.store(true);
  if (hilo_.joinable()) hilo_.join();
  entrada_->estado.store(mezclador::kParada, std::memory_order_relaxed);
}

void Simulada::cortar(std::uint64_t ms) {
  std::uint64_t t_ms = 0;
  {
    std::lock_guard l(cerrojo_inicio_);
    if (inicio_) {
      const auto t = std::chrono::steady_clock::now() - *inicio_;
      t_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(t).count(), 0));
    }
  }
  cortar_hasta_.store(ms > UINT64_MAX - t_ms ? UINT64_MAX : t_ms + ms);
}

void Simulada::retrasar(std::uint64_t ms) { retraso_.store(ms); }

void Simulada::hilo(std::uint64_t desfase_ms, std::chrono::steady_clock::time_point inicio) {
  comun::nombrar_hilo(fmt::format("fuente-simulada-{}", kFrecuencia));
  Emisor emisor(sistema_, desfase_ms, ppm_);
  while (!parar_.load()) {
    // Bounded so that the deadline cannot overflow; 2^40 ms is longer than any run.
    const std::uint64_t d = std::min<std::uint64_t>(retraso_.exchange(0), 1ull << 40);
    dormir(d + 10, parar_);
    const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - inicio);
    emisor.pasar(t, cortar_hasta_.load(), *entrada_, &parar_);
  }
}

}  // namespace fuentes
