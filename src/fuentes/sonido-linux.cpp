// The Linux sound system's entry point and its capture of one device or one output's monitor.
#include "fuentes/pulse-linux.h"

#include <algorithm>
#include <memory>
#include <mutex>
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
  // A stream that fails (its device went, the server killed it) is announced like a device gone.
  pa_stream_set_state_callback(
      flujo_,
      [](pa_stream* s, void* u) {
        auto* p = static_cast<Pulse*>(u);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) p->anunciar();
        p->bucle_->avisar();
      },
      &pulse_);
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
  if (!pulse_.grabar_por_flujos(indice_)) return std::nullopt;
  return "suena un proceso excluido; se graba app por app";
}

// The server's thread: copy out, mix down, push. No allocation in steady state, no waiting.
void CaptacionPulse::al_leer(pa_stream* s, std::size_t legible, void* u) {
  auto* c = static_cast<CaptacionPulse*>(u);
  leer_lo_legible(s, legible, [c](const float* datos, std::size_t n) {
    const Bufer b{datos, c->canales_, static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX))};
    al_llegar(c->contexto_, std::span<const Bufer>(&b, 1));
  });
}

namespace {

// One connection for the whole process, shared by both sources and the probes: one thread, one
// mirror of the server, and the server's memory pool mapped once. It lives while someone uses it.
std::shared_ptr<Pulse> la_conexion() {
  static std::mutex cerrojo;
  static std::weak_ptr<Pulse> viva;
  std::lock_guard l(cerrojo);
  if (auto p = viva.lock()) return p;
  auto p = std::make_shared<Pulse>("pulse");
  viva = p;
  return p;
}

// One user's view of the shared connection. What the connection has to say about leaving
// processes out concerns the computer's audio only, so only the user that captures it hears it.
class Compartida final : public Sonido {
 public:
  Compartida() : p_(la_conexion()) {}
  std::optional<FalloDelSistema> sistema(bool equipo) override { return p_->sistema(equipo); }
  std::vector<Dispositivo> dispositivos(Sentido s) override { return p_->dispositivos(s); }
  std::optional<std::string> predeterminado(Sentido s) override { return p_->predeterminado(s); }
  bool existe(Sentido s, const std::string& id) override { return p_->existe(s, id); }
  std::optional<std::string> nombre(Sentido s, const std::string& id) override { return p_->nombre(s, id); }
  std::expected<double, std::string> formato(Sentido s, const std::string& id) override { return p_->formato(s, id); }
  std::optional<bool> altavoces(const std::string& salida) override { return p_->altavoces(salida); }
  std::expected<std::unique_ptr<Captacion>, std::string> abrir(Sentido s, const std::string& id, bool elegido,
                                                                double frecuencia, std::optional<std::int32_t> excluir,
                                                                Contexto& contexto) override {
    if (s == Sentido::Salida) equipo_ = true;
    return p_->abrir(s, id, elegido, frecuencia, excluir, contexto);
  }
  std::vector<std::int32_t> que_suena(const std::string& salida) override { return p_->que_suena(salida); }
  bool hay_permiso_de_audio_del_equipo() const override { return p_->hay_permiso_de_audio_del_equipo(); }
  bool silencio_es_fallo() const override { return p_->silencio_es_fallo(); }
  bool anuncia() const override { return p_->anuncia(); }
  std::uint64_t anuncios() override { return p_->anuncios(); }
  void esperar_anuncio(std::uint64_t visto, std::chrono::milliseconds d) override { p_->esperar_anuncio(visto, d); }
  void despertar() override { p_->despertar(); }
  std::vector<std::string> limites() override { return equipo_ ? p_->limites() : std::vector<std::string>{}; }

 private:
  std::shared_ptr<Pulse> p_;
  bool equipo_ = false;
};

}  // namespace
}  // namespace pulse

// Every source gets the process's one connection: `hilo` would name a thread of its own.
std::unique_ptr<Sonido> sonido_del_sistema(std::string_view) { return std::make_unique<pulse::Compartida>(); }

}  // namespace fuentes::captura
