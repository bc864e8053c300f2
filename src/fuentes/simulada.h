// A source that needs no audio hardware: it plays the test code at 48000 Hz on its own thread,
// with a clock that may run fast or slow, and simulates a source that stops delivering for a
// while (`cortar`) or delivers late and then all at once (`retrasar`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "fuentes/fuente.h"

namespace fuentes {

class Simulada final : public Fuente {
 public:
  static constexpr std::uint32_t kFrecuencia = 48000;

  // `sistema`: play the computer audio's code instead of the microphone's; `origen_ms`: the
  // wall-clock instant of second 0 of the code; `ppm`: the simulated clock error.
  // Creates the input; starts no thread.
  static std::unique_ptr<Simulada> nueva(bool sistema, std::uint64_t origen_ms, double ppm);

  Simulada(bool sistema, std::uint64_t origen_ms, double ppm);
  Simulada(const Simulada&) = delete;
  Simulada& operator=(const Simulada&) = delete;
  ~Simulada() override;

  comun::Resultado<void> arrancar() override;
  void parar() override;
  std::shared_ptr<mezclador::Entrada> entrada() const override { return entrada_; }
  // From now, nothing is delivered for `ms` milliseconds; replaces a running cut.
  void cortar(std::uint64_t ms) override;
  // The thread's next pause lasts `ms` milliseconds longer, once.
  void retrasar(std::uint64_t ms) override;
  void elegir(std::optional<std::string>) override {}
  void excluir(std::int32_t) override {}
  std::optional<bool> altavoces() const override { return std::nullopt; }
  std::vector<Suceso> sucesos() override { return {}; }

 private:
  void hilo(std::uint64_t desfase_ms, std::chrono::steady_clock::time_point inicio);

  const bool sistema_;
  const std::uint64_t origen_ms_;
  const double ppm_;
  const std::shared_ptr<mezclador::Entrada> entrada_;
  std::atomic<bool> parar_{false};
  std::atomic<std::uint64_t> cortar_hasta_{0};  // ms on the thread's clock
  std::atomic<std::uint64_t> retraso_{0};       // ms, taken by the thread
  std::mutex cerrojo_inicio_;                   // guards inicio_ only
  std::optional<std::chrono::steady_clock::time_point> inicio_;
  std::thread hilo_;
};

}  // namespace fuentes
