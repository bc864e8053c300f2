// The computer's audio stream by stream, for while an excluded process plays into the output.
#include "fuentes/pulse-linux.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace fuentes::captura::pulse {

CaptacionPorFlujos::CaptacionPorFlujos(Pulse& pulse, std::string id, std::uint32_t salida, std::string monitor,
                                       pa_sample_spec formato, pa_channel_map mapa, Contexto& contexto)
    : pulse_(pulse),
      id_(std::move(id)),
      salida_(salida),
      monitor_(std::move(monitor)),
      formato_(formato),
      mapa_(mapa),
      mezcla_(contexto, static_cast<std::size_t>(formato.rate * kEsperaDeLaMezcla)) {
  ++pulse_.capturas_;
  pulse_.por_flujos_ = this;
}

CaptacionPorFlujos::~CaptacionPorFlujos() {
  Cerrojo c(*pulse_.bucle_);
  pulse_.por_flujos_ = nullptr;
  while (!lazos_.empty()) cerrar_lazo(lazos_.begin());
  --pulse_.capturas_;
}

bool CaptacionPorFlujos::empezar() {
  if (!abrir_lazo(kReloj)) return false;
  pulse_.esperar([&] {
    const auto e = pa_stream_get_state(lazos_.at(kReloj)->flujo);
    return !PA_STREAM_IS_GOOD(e) || e == PA_STREAM_READY;
  });
  if (pa_stream_get_state(lazos_.at(kReloj)->flujo) != PA_STREAM_READY) return false;
  sincronizar();
  return true;
}

bool CaptacionPorFlujos::viva() const {
  Cerrojo c(*pulse_.bucle_);
  const auto r = lazos_.find(kReloj);
  return r != lazos_.end() && !r->second->muerto && pulse_.indice_de(id_) == salida_;
}

std::optional<std::string> CaptacionPorFlujos::rehacer() const {
  Cerrojo c(*pulse_.bucle_);
  if (!pulse_.alguno_excluido(salida_)) return "ya no suena ningún proceso excluido; se graba la salida entera";
  if (const std::size_t n = pulse_.por_seguir(salida_); n > kMaximoDeFlujos)
    return fmt::format("{} flujos a la vez, demasiados para grabarlos uno a uno; se graba la salida entera", n);
  return std::nullopt;
}

void CaptacionPorFlujos::sincronizar() {
  // Streams that ended, moved away, failed or now count as excluded go.
  for (auto l = lazos_.begin(); l != lazos_.end();) {
    auto sig = std::next(l);
    if (l->first != kReloj) {
      const auto f = pulse_.flujos_.find(l->first);
      if (l->second->muerto || f == pulse_.flujos_.end() || f->second.salida != salida_ || pulse_.excluido(f->second)) {
        cerrar_lazo(l);
      } else if (f->second.pausado != l->second->pausado) {
        l->second->pausado = f->second.pausado;
        l->second->entrega = false;
        if (f->second.pausado) mezcla_.callar(l->first);
      }
    }
    l = sig;
  }
  // Never more lanes than the bound, even before the capture loop turns to the whole output.
  for (const auto& [i, f] : pulse_.flujos_)
    if (lazos_.size() <= kMaximoDeFlujos && f.salida == salida_ && !lazos_.contains(i) && !pulse_.excluido(f))
      abrir_lazo(i);
  marcar_el_tiempo();
}

void CaptacionPorFlujos::marcar_el_tiempo() {
  // The output's monitor keeps time only while a followed stream plays and delivers: one stream
  // fewer to wake up for, most of the time, and never none where a server ignores per-stream
  // monitors.
  const bool suena = std::ranges::any_of(lazos_, [](const auto& l) {
    return l.first != kReloj && !l.second->muerto && !l.second->pausado && l.second->entrega;
  });
  const auto r = lazos_.find(kReloj);
  if (r != lazos_.end() && r->second->pausado != suena && PA_STREAM_IS_GOOD(pa_stream_get_state(r->second->flujo))) {
    r->second->pausado = suena;
    if (suena) mezcla_.callar(kReloj);
    if (pa_operation* op = pa_stream_cork(r->second->flujo, suena ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
  }
}

bool CaptacionPorFlujos::abrir_lazo(std::uint32_t clave) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  pa_stream* flujo = pa_stream_new_with_proplist(pulse_.ctx_, "audio del equipo", &formato_, &mapa_, props);
  pa_proplist_free(props);
  if (!flujo) return false;
  auto lazo = std::make_unique<Lazo>(Lazo{this, clave, formato_.channels, flujo});
  if (clave != kReloj && pa_stream_set_monitor_stream(flujo, clave) < 0) {
    pa_stream_unref(flujo);
    return false;
  }
  pa_stream_set_read_callback(flujo, al_leer, lazo.get());
  pa_stream_set_state_callback(flujo, al_cambiar, lazo.get());
  pa_buffer_attr atributos;
  atributos.maxlength = static_cast<std::uint32_t>(-1);
  atributos.tlength = atributos.prebuf = atributos.minreq = static_cast<std::uint32_t>(-1);
  atributos.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentoPorFlujo, &formato_));
  const auto banderas = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(flujo, monitor_.c_str(), &atributos, banderas) < 0) {
    pa_stream_set_read_callback(flujo, nullptr, nullptr);
    pa_stream_set_state_callback(flujo, nullptr, nullptr);
    pa_stream_unref(flujo);
    return false;
  }
  const auto f = pulse_.flujos_.find(clave);
  lazo->pausado = f != pulse_.flujos_.end() && f->second.pausado;
  mezcla_.poner(clave);
  lazos_[clave] = std::move(lazo);
  return true;
}

void CaptacionPorFlujos::cerrar_lazo(std::map<std::uint32_t, std::unique_ptr<Lazo>>::iterator l) {
  pa_stream* flujo = l->second->flujo;
  pa_stream_set_read_callback(flujo, nullptr, nullptr);
  pa_stream_set_state_callback(flujo, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(flujo))) pa_stream_disconnect(flujo);
  pa_stream_unref(flujo);
  mezcla_.quitar(l->first);
  lazos_.erase(l);
}

// The server's thread: each stream's samples into its lane. No allocation in steady state.
void CaptacionPorFlujos::al_leer(pa_stream* s, std::size_t legible, void* u) {
  auto* l = static_cast<Lazo*>(u);
  leer_lo_legible(s, legible, [l](const float* datos, std::size_t n) {
    if (!l->entrega && l->clave != kReloj) {
      l->entrega = true;
      l->captacion->marcar_el_tiempo();
    }
    const std::size_t tramas = n / (4u * l->canales);
    // The time-keeping lane only adds silence: what it carries comes in through the others.
    l->captacion->mezcla_.recibir(l->clave, l->clave == kReloj ? nullptr : datos, tramas, l->canales);
  });
}

// A stream that failed (its source went, the server killed it) leaves the mix; it is freed at the
// next change of the output's streams or when the capture closes, never inside its own callback.
void CaptacionPorFlujos::al_cambiar(pa_stream* s, void* u) {
  auto* l = static_cast<Lazo*>(u);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && !l->muerto) {
    l->muerto = true;
    l->captacion->mezcla_.quitar(l->clave);
    l->captacion->pulse_.anunciar();  // a dead clock lane ends the capture
    if (l->clave != kReloj) l->captacion->marcar_el_tiempo();
  }
  l->captacion->pulse_.bucle_->avisar();
}

}  // namespace fuentes::captura::pulse
