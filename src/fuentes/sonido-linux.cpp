// The Linux sound system's entry point and its capture of one device or one output's monitor.
#include "fuentes/pulse-linux.h"

#include <algorithm>
#include <utility>

namespace fuentes::captura {
namespace pulse {

CaptacionPulse::CaptacionPulse(Pulse& pulse, pa_stream* flujo, Sentido sentido, std::string id, Contexto& contexto)
    : pulse_(pulse),
      flujo_(flujo),
      sentido_(sentido),
      id_(std::move(id)),
      contexto_(contexto),
      canales_(pa_stream_get_sample_spec(flujo)->channels),
      indice_(sentido == Sentido::Salida ? pulse.indice_de(id_) : PA_INVALID_INDEX) {
  ++pulse_.capturas_;
  pa_stream_set_read_callback(flujo_, al_leer, this);
  pa_stream_set_state_callback(
      flujo_, [](pa_stream*, void* u) { static_cast<Pulse*>(u)->bucle_->avisar(); }, &pulse_);
}

CaptacionPulse::~CaptacionPulse() {
  Cerrojo c(*pulse_.bucle_);
  pa_stream_set_read_callback(flujo_, nullptr, nullptr);
  pa_stream_set_state_callback(flujo_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(flujo_))) pa_stream_disconnect(flujo_);
  pa_stream_unref(flujo_);
  --pulse_.capturas_;
}

bool CaptacionPulse::viva() const {
  Cerrojo c(*pulse_.bucle_);
  if (pa_stream_get_state(flujo_) != PA_STREAM_READY || pulse_.buscar(sentido_, id_) == nullptr) return false;
  return sentido_ != Sentido::Salida || pulse_.indice_de(id_) == indice_;
}

std::optional<std::string> CaptacionPulse::rehacer() const {
  if (sentido_ != Sentido::Salida) return std::nullopt;
  Cerrojo c(*pulse_.bucle_);
  if (!pulse_.alguno_excluido(indice_)) return std::nullopt;
  return "suena un proceso excluido; se graba app por app";
}

// The server's thread: copy out, mix down, push. No allocation in steady state, no waiting.
// `legible` bytes are ready: read that much and no further, since every call into libpulse costs
// a system call (its check for a fork).
void CaptacionPulse::al_leer(pa_stream* s, std::size_t legible, void* u) {
  auto* c = static_cast<CaptacionPulse*>(u);
  while (legible > 0) {
    const void* datos = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(s, &datos, &n) < 0 || n == 0) return;
    legible -= std::min(n, legible);
    if (datos) {  // a hole in the stream (no data) is dropped; the engine times the gap
      const Bufer b{static_cast<const float*>(datos), c->canales_,
                    static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX))};
      al_llegar(c->contexto_, std::span<const Bufer>(&b, 1));
    }
    pa_stream_drop(s);
  }
}

}  // namespace pulse

std::unique_ptr<Sonido> sonido_del_sistema(std::string_view hilo) { return std::make_unique<pulse::Pulse>(hilo); }

}  // namespace fuentes::captura
