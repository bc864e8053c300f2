// The computer's audio summed from several streams of one output, for when some of the output's
// streams must be left out and its whole mirror cannot be used. Each stream arrives on its own
// timeline (its own deliveries, its own start), so every stream has a lane of its own, and a
// sample goes into the input only once every lane that delivers has it: the sum is of samples
// rendered together, not of whatever arrived together. A lane that stops delivering (a paused
// player, a stream about to go) holds the others back for `espera` samples at most.
//
// Not thread-safe: its owner calls it from one thread at a time (the sound server's). Steady
// state allocates nothing: lanes are made when a stream starts, their rings at that moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuentes/contexto.h"

namespace fuentes::captura {

class Mezcla {
 public:
  // `espera`: samples the fullest lane may hold while another, which has delivered before, has
  // none; then the missing ones count as silence. At least 1.
  Mezcla(Contexto& contexto, std::size_t espera);

  // A lane for a new stream. Its first samples line up with the newest samples of the others:
  // streams of one output share its clock, so what arrives now was rendered now.
  void poner(std::uint32_t clave);
  // The stream is paused: it holds the others back no more, and when it plays again its samples
  // line up anew, as a new lane's.
  void callar(std::uint32_t clave);
  // The stream is gone: its remaining samples still go out, then the lane goes.
  void quitar(std::uint32_t clave);
  // `tramas` interleaved frames of `canales` channels from one lane's stream, averaged to mono.
  // Null `datos`: that many frames of silence (a lane that only keeps time). Samples of an
  // unknown lane are dropped.
  void recibir(std::uint32_t clave, const float* datos, std::size_t tramas, std::uint32_t canales);

  std::size_t carriles() const { return carriles_.size(); }
  bool tiene(std::uint32_t clave) const;

 private:
  struct Carril {
    std::uint32_t clave = 0;
    std::vector<float> anillo;
    std::size_t inicio = 0, lleno = 0;
    std::size_t deuda = 0;      // samples sent as silence while it lagged: dropped from its late data
    bool empezado = false;      // has delivered: from then on the others wait for it
    bool quitado = false;

    void meter(float x);
    // Adds its oldest samples to `suma` (as many as it holds, up to its size) and drops them.
    void sumar_en(std::span<float> suma);
  };

  Carril* buscar(std::uint32_t clave);
  void empujar();
  void enviar(std::size_t n);

  Contexto& contexto_;
  const std::size_t espera_;
  std::vector<Carril> carriles_;
  std::vector<float> suma_;  // reserved once: one push at most
};

}  // namespace fuentes::captura
