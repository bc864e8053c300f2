// A sound system and a clock for the capture loop's tests: devices that vanish, rates that
// change, defaults that move, failures on demand, frames delivered as the clock advances, and a
// clock driven by the loop's own sleeps, so that minutes of watching take no time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuentes/bucle.h"
#include "fuentes/sonido.h"

namespace fuentes::captura::prueba {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class RelojDoble final : public Reloj {
 public:
  // The loop is stopped here at the latest, so that a loop that never ends fails instead of hanging.
  static constexpr milliseconds kLimite = 600'000ms;

  Instante ahora() override { return t_; }

  void dormir(milliseconds d) override { dormir_hasta(d, [] { return false; }); }

  // Sleeps `d`, or until an action makes `listo` true.
  void dormir_hasta(milliseconds d, const std::function<bool()>& listo) {
    const Instante fin = t_ + d;
    // Step through due actions in order, delivering audio for each slice of time.
    while (!listo()) {
      auto a = acciones_.begin();
      const Instante hasta = std::max(t_, (a != acciones_.end() && a->first <= fin) ? a->first : fin);
      // A slice's audio arrives at its end, as a device delivers what it has captured.
      const Instante desde = std::exchange(t_, hasta);
      if (al_avanzar && hasta > desde) al_avanzar(std::chrono::duration_cast<milliseconds>(hasta - desde));
      if (a == acciones_.end() || a->first > fin) break;
      auto f = std::move(a->second);
      acciones_.erase(a);
      f();
    }
    if (transcurrido() > kLimite && comun) {
      ADD_FAILURE() << "the loop did not stop";
      comun->parar = true;
    }
  }

  // From an action: the whole process stopped for `d` (SIGSTOP, the machine asleep). Time passes
  // with nothing run and nothing delivered; what the device captured meanwhile is lost here.
  void detener(milliseconds d) { t_ += d; }

  // Runs `f` once the clock reaches `t` after the start.
  void en(milliseconds t, std::function<void()> f) { acciones_.emplace(inicio_ + t, std::move(f)); }
  milliseconds transcurrido() const { return std::chrono::duration_cast<milliseconds>(t_ - inicio_); }

  std::function<void(milliseconds)> al_avanzar;  // with every slice of time that passes
  Comun* comun = nullptr;

 private:
  const Instante inicio_ = Instante{} + std::chrono::hours(1);
  Instante t_ = inicio_;
  std::multimap<Instante, std::function<void()>> acciones_;
};

struct Aparato {
  std::string id;
  std::string nombre;
  double frecuencia;
  std::optional<bool> altavoces;
  Aparato(std::string i, std::string n, double f = 48000, std::optional<bool> a = std::nullopt)
      : id(std::move(i)), nombre(std::move(n)), frecuencia(f), altavoces(a) {}
};

class SonidoDoble final : public Sonido {
 public:
  std::vector<Aparato> entradas, salidas;
  std::optional<std::string> pred_entrada, pred_salida;
  std::optional<FalloDelSistema> fallo;       // what `sistema` answers
  std::optional<std::string> fallo_al_abrir;  // `abrir` fails with this
  bool entrega = true;                        // the open capture receives frames as time passes
  float valor = 0.1f;                         // ...of this value
  std::vector<std::int32_t> suenan;           // processes playing into the output
  bool con_permiso = true;                    // recording the output needs a permission
  bool excluido_suena = false;                // an excluded process plays into the output
  std::vector<std::string> por_decir;         // limits `limites` reports next
  bool silencio_fallo = true;                 // silence while others play is a fault (a tap)
  bool a_su_frecuencia = true;                // a capture delivers at the device's rate
  std::uint64_t anunciados = 0;               // announcements so far; `anunciar` adds one

  struct Apertura {
    std::string id;
    double frecuencia;
    milliseconds en;
    bool por_flujos = false;  // opened stream by stream, leaving the excluded process out
  };
  std::vector<Apertura> aperturas;
  Contexto* abierto = nullptr;  // context of the capture now open
  std::string id_abierto;
  bool cortada = false;         // the open capture's stream was killed

  explicit SonidoDoble(RelojDoble& reloj) : reloj_(reloj) {
    reloj_.al_avanzar = [this](milliseconds d) { entregar(d); };
  }

  std::optional<FalloDelSistema> sistema(bool) override { return fallo; }
  std::vector<Dispositivo> dispositivos(Sentido s) override {
    std::vector<Dispositivo> r;
    for (const Aparato& a : lista(s)) r.push_back({a.id, a.nombre, a.id == pred(s)});
    return r;
  }
  std::optional<std::string> predeterminado(Sentido s) override { return pred(s); }
  bool existe(Sentido s, const std::string& id) override { return buscar(s, id) != nullptr; }
  std::optional<std::string> nombre(Sentido s, const std::string& id) override {
    const Aparato* a = buscar(s, id);
    if (!a || a->nombre.empty()) return std::nullopt;
    return a->nombre;
  }
  std::expected<double, std::string> formato(Sentido s, const std::string& id) override {
    const Aparato* a = buscar(s, id);
    if (!a) return std::unexpected("sin formato (no está)");
    return a->frecuencia;
  }
  std::optional<bool> altavoces(const std::string& salida) override {
    const Aparato* a = buscar(Sentido::Salida, salida);
    return a ? a->altavoces : std::nullopt;
  }
  std::expected<std::unique_ptr<Captacion>, std::string> abrir(Sentido s, const std::string& id, bool,
                                                                double frecuencia, std::optional<std::int32_t>,
                                                                Contexto& c) override {
    EXPECT_EQ(abierto, nullptr) << "two captures open at once";
    if (fallo_al_abrir) return std::unexpected(*fallo_al_abrir);
    aperturas.push_back({id, frecuencia, reloj_.transcurrido(), excluido_suena});
    abierto = &c;
    id_abierto = id;
    cortada = false;
    return std::make_unique<CaptacionDoble>(*this, s);
  }
  std::vector<std::int32_t> que_suena(const std::string&) override { return suenan; }
  bool hay_permiso_de_audio_del_equipo() const override { return con_permiso; }
  std::vector<std::string> limites() override { return std::exchange(por_decir, {}); }
  bool silencio_es_fallo() const override { return silencio_fallo; }
  bool anuncia() const override { return true; }
  std::uint64_t anuncios() override { return anunciados; }
  void esperar_anuncio(std::uint64_t visto, milliseconds d) override {
    reloj_.dormir_hasta(d, [this, visto] { return anunciados != visto; });
  }
  void anunciar() { ++anunciados; }
  void despertar() override { anunciar(); }  // a stop or a new choice

  void quitar(Sentido s, const std::string& id) { std::erase_if(lista(s), [&](const Aparato& a) { return a.id == id; }); }

 private:
  class CaptacionDoble final : public Captacion {
   public:
    CaptacionDoble(SonidoDoble& d, Sentido s) : d_(d), s_(s) {}
    ~CaptacionDoble() override { d_.abierto = nullptr; }
    bool viva() const override { return !d_.cortada && d_.buscar(s_, d_.id_abierto); }
    bool a_la_frecuencia_del_aparato() const override { return d_.a_su_frecuencia; }
    std::optional<std::string> rehacer() const override {
      const bool por_flujos = d_.aperturas.back().por_flujos;
      if (por_flujos == d_.excluido_suena) return std::nullopt;
      return por_flujos ? "ya no suena" : "suena un excluido";
    }

   private:
    SonidoDoble& d_;
    Sentido s_;
  };

  std::vector<Aparato>& lista(Sentido s) { return s == Sentido::Entrada ? entradas : salidas; }
  std::optional<std::string> pred(Sentido s) const { return s == Sentido::Entrada ? pred_entrada : pred_salida; }
  const Aparato* buscar(Sentido s, const std::string& id) {
    for (const Aparato& a : lista(s))
      if (a.id == id) return &a;
    return nullptr;
  }

  // One mono buffer with the frames `d` holds at the open device's rate.
  void entregar(milliseconds d) {
    if (!abierto || !entrega || cortada) return;
    const double f = aperturas.empty() ? 48000 : aperturas.back().frecuencia;
    bufer_.assign(static_cast<std::size_t>(f * static_cast<double>(d.count()) / 1000.0), valor);
    const Bufer b{bufer_.data(), 1, static_cast<std::uint32_t>(bufer_.size() * 4)};
    al_llegar(*abierto, std::span<const Bufer>(&b, 1));
  }

  RelojDoble& reloj_;
  std::vector<float> bufer_;
};

}  // namespace fuentes::captura::prueba
