// A second, short-lived client of the sound server that asks for its defaults, to tell whether
// the long-lived connection still hears what the server says.
#include "fuentes/pulse-linux.h"

namespace fuentes::captura::pulse {
namespace {

// One round trip of a new client: cheap, but no more often than the capture retries (500 ms)
// while no default is known (a machine without any output asks that often).
constexpr auto kEntreSondas = std::chrono::milliseconds(450);

struct Sonda {
  BucleDeEventos* bucle;
  bool hecho = false;
  std::string salida, fuente;
};

}  // namespace

bool Pulse::vista_caducada(Sentido s) {
  const auto ahora = std::chrono::steady_clock::now();
  if (ultima_sonda_.time_since_epoch().count() != 0 && ahora - ultima_sonda_ < kEntreSondas) return false;
  ultima_sonda_ = ahora;
  Sonda sonda{bucle_.get(), false, {}, {}};
  pa_context* c = pa_context_new(bucle_->api(), "kesp-captura");
  if (!c) return false;
  pa_context_set_state_callback(c, [](pa_context*, void* u) { static_cast<Sonda*>(u)->bucle->avisar(); }, &sonda);
  if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 && esperar([&] {
        const auto e = pa_context_get_state(c);
        return e == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(e);
      }) && pa_context_get_state(c) == PA_CONTEXT_READY) {
    const auto al_servidor = [](pa_context*, const pa_server_info* i, void* u) {
      auto* p = static_cast<Sonda*>(u);
      if (i) {
        p->salida = texto(i->default_sink_name);
        p->fuente = texto(i->default_source_name);
      }
      p->hecho = true;
      p->bucle->avisar();
    };
    if (pa_operation* op = pa_context_get_server_info(c, al_servidor, &sonda)) {
      pa_operation_unref(op);
      esperar([&] { return sonda.hecho || pa_context_get_state(c) != PA_CONTEXT_READY; });
    }
  }
  pa_context_set_state_callback(c, nullptr, nullptr);
  pa_context_disconnect(c);  // a request still pending is cancelled without calling back
  pa_context_unref(c);
  const std::string& fresco = s == Sentido::Entrada ? sonda.fuente : sonda.salida;
  return !fresco.empty() && buscar(s, fresco) != nullptr;
}

}  // namespace fuentes::captura::pulse
