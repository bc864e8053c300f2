// The capture of one audio device: the microphone, or what the computer plays. It owns the
// capture loop's thread, the input the device's samples go to, and the state the engine shares
// with the loop (choices, exclusion, events).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuentes/bucle.h"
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
  const bool equipo_;
  const std::shared_ptr<mezclador::Entrada> entrada_ = mezclador::Entrada::nueva();
  const std::shared_ptr<captura::Comun> comun_ = std::make_shared<captura::Comun>();
  std::thread hilo_;
};

}  // namespace fuentes
