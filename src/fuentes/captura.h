// The capture of one audio device: the microphone, or the computer's own audio output. The
// platform's half does the capturing; on a system without a capture backend the source says so
// through its state ("noDisponible") and one note for the log, and never delivers fake audio.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuentes/fuente.h"

namespace fuentes {

class Captura final : public Fuente {
 public:
  // `equipo`: the computer-audio source; `elegido`: the device ("predeterminada" = default);
  // `excluir`: the process to leave out of the computer-audio capture. Starts no thread.
  static std::unique_ptr<Captura> nueva(bool equipo, std::optional<std::string> elegido,
                                        std::optional<std::int32_t> excluir);

  Captura(bool equipo, std::optional<std::string> elegido, std::optional<std::int32_t> excluir);
  Captura(const Captura&) = delete;
  Captura& operator=(const Captura&) = delete;
  ~Captura() override;

  comun::Resultado<void> arrancar() override;
  void parar() override;
  std::shared_ptr<mezclador::Entrada> entrada() const override { return entrada_; }
  void cortar(std::uint64_t) override {}
  void retrasar(std::uint64_t) override {}
  void elegir(std::optional<std::string> id) override;
  void excluir(std::int32_t pid) override;
  std::optional<bool> altavoces() const override;
  std::vector<Suceso> sucesos() override;

 private:
  void hilo();  // the platform's capture thread
  void avisar(Suceso s);

  const bool equipo_;
  const std::shared_ptr<mezclador::Entrada> entrada_ = mezclador::Entrada::nueva();
  std::atomic<bool> parar_{false};
  std::atomic<std::uint64_t> cambios_{0};  // advanced by every device or exclusion change
  mutable std::mutex cerrojo_;             // guards the four fields below; held for a copy or swap
  std::optional<std::string> elegido_;
  std::optional<std::int32_t> excluido_;
  std::optional<bool> altavoces_;
  std::vector<Suceso> sucesos_;
  std::thread hilo_;
};

}  // namespace fuentes
