// A real engine record on a temporary folder, driven by hand: the real writer, encoder, control
// channel and run log, but sources the test feeds itself and a clock the test moves. A real sleep,
// a clock jump or a stalled machine cannot be had on demand; with this clock the loop lives through
// minutes of them in a few milliseconds, deterministically.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apoyo/proceso.h"
#include "control/acuse.h"
#include "control/buzon.h"
#include "fuentes/fuente.h"
#include "motor/motor.h"
#include "motor/opciones.h"
#include "motor/reloj.h"

namespace apoyo {

// A source with no thread: its input is filled by the test (or by the clock as time passes).
struct FuenteManual final : fuentes::Fuente {
  std::shared_ptr<mezclador::Entrada> entrada_ = mezclador::Entrada::nueva();
  std::uint32_t frecuencia = 48000;   // rate of the stream `arrancar` opens
  bool corriendo = false;
  int arranques = 0;                  // `arrancar` calls that started it
  int paradas = 0;                    // `parar` calls that stopped it
  std::optional<bool> altavoces_;
  std::vector<fuentes::Suceso> sucesos_;
  // When set, the clock feeds `valor` samples while it runs, as a device would.
  bool alimentada = false;
  float valor = 0.0f;
  // The test's clock, which stamps each push's arrival as a device's would be stamped.
  std::function<motor::Instante()> ahora;

  comun::Resultado<void> arrancar() override;
  void parar() override;
  std::shared_ptr<mezclador::Entrada> entrada() const override { return entrada_; }
  void cortar(std::uint64_t) override {}
  void retrasar(std::uint64_t) override {}
  void elegir(std::optional<std::string>) override {}
  void excluir(std::int32_t) override {}
  std::optional<bool> altavoces() const override { return altavoces_; }
  std::vector<fuentes::Suceso> sucesos() override { return std::exchange(sucesos_, {}); }

  // Pushes `muestras` samples of `v`.
  void empujar(std::size_t muestras, float v);
  // `ms` of input at `frecuencia`, when running and fed.
  void transcurrir(std::uint64_t ms);
};

// Both clocks under the test's hand. Waiting on the inbox runs the test's program up to the limit:
// a message sent by the program wakes the loop early, as a real one would; otherwise the clock
// moves to the limit and the wait returns nothing. Both clocks advance together, as while awake.
struct RelojManual final : motor::Reloj {
  motor::Instante inicio{std::chrono::hours(24)};  // any fixed point
  motor::Instante mono = inicio;
  std::uint64_t pared = 1'700'000'000'000;
  // The system's count of time asleep; none stands for a system that keeps no such counter.
  std::optional<std::uint64_t> dormido;
  // Actions by monotonic ms since `inicio`; each runs once, in time order, inside a wait.
  std::multimap<std::int64_t, std::function<void()>> programa;
  std::function<void(std::uint64_t)> al_avanzar;  // every advance, in ms (feeds the sources)
  // A run that goes on past this many ms is ended by "descartar" and flagged: no test can hang.
  std::int64_t tope_ms = 30 * 60 * 1000;
  control::Remitente remitente;
  bool tope_alcanzado = false;
  int esperas = 0;   // waits the loop made
  int mensajes = 0;  // messages a wait returned

  motor::Instante ahora() override { return mono; }
  std::uint64_t pared_ms() override { return pared; }
  std::optional<std::uint64_t> dormido_ms() override { return dormido; }
  std::optional<control::Mensaje> esperar(control::Receptor& buzon, motor::Instante limite) override;

  // Runs `accion` when the monotonic clock reaches `ms` since `inicio`.
  void en(std::int64_t ms, std::function<void()> accion) { programa.emplace(ms, std::move(accion)); }
  // Monotonic ms since `inicio`.
  std::int64_t ms() const;
  // Both clocks forward by `ms`.
  void avanzar(std::uint64_t ms);
};

struct ConfigBanco {
  std::filesystem::path carpeta{};         // empty: a fresh temporary folder
  std::filesystem::path carpeta_registro{};  // where "motor.log" goes; empty: `carpeta`
  bool sistema_activo = false;             // record the computer audio too
};

// An `Orden` as a connection would send it (connection 0: the reply goes nowhere).
control::Orden orden(std::string nombre, comun::Json args = comun::Json::object());

struct BancoMotor {
  CarpetaTemporal temporal;
  std::filesystem::path carpeta;
  std::filesystem::path carpeta_registro;
  RelojManual reloj;
  control::Buzon buzon = control::crear_buzon();
  FuenteManual* micro = nullptr;    // owned by the engine
  FuenteManual* sistema = nullptr;
  motor::Opciones opciones;
  std::unique_ptr<motor::Motor> motor;
  std::optional<control::EsperaAcuse> acuse;  // of the last notice sent

  explicit BancoMotor(ConfigBanco config = {});
  ~BancoMotor();
  BancoMotor(const BancoMotor&) = delete;
  BancoMotor& operator=(const BancoMotor&) = delete;

  motor::Motor& m() { return *motor; }

  // The engine loop until the run ends; its exit status.
  int correr();

  // Messages into the inbox.
  void enviar(control::Mensaje mensaje);
  void suspende();  // keeps the waiting side in `acuse`
  void despierta();
  void termina();   // keeps the waiting side in `acuse`
  bool acusado() const;  // the last notice's waiter is released

  // The run log's messages, without their time stamps.
  std::vector<std::string> registro() const;
  // How many log lines are exactly `mensaje`, or begin with it when `prefijo`.
  std::size_t anotado(std::string_view mensaje, bool prefijo = false) const;
  // The journal as it is on disk.
  diario::Diario diario_en_disco() const;
};

}  // namespace apoyo
