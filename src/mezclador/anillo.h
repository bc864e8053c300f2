// The sample queue inside a mixer input: a circular buffer whose storage grows on demand and is
// never given back, so that once it has reached its size no push or pop allocates.
//
// The circle may be smaller than the storage: storage reserved ahead (so that a real-time
// producer never allocates) is left untouched, and so costs no resident memory, until the
// samples held need it. A circle as large as the storage would touch every page of it within
// a few seconds of audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace mezclador {

class Anillo {
 public:
  Anillo() = default;
  // A copy holds the same samples, from the start of a circle of the same size.
  Anillo(const Anillo& o);
  Anillo& operator=(Anillo o) {
    swap(o);
    return *this;
  }
  Anillo(Anillo&& o) noexcept { swap(o); }
  void swap(Anillo& o) noexcept;

  std::size_t size() const { return largo_; }
  bool empty() const { return largo_ == 0; }
  // Storage already allocated, in samples.
  std::size_t reservado() const { return reservado_; }
  // Samples the circle spans now (at most `reservado()`).
  std::size_t circulo() const { return circulo_; }

  // Appends after the newest samples, a sample that is not finite as 0; grows the circle only
  // when it is full, and then not beyond `tope` samples unless the samples held need more.
  // Allocates only when the circle must outgrow the storage.
  void empujar(std::span<const float> muestras, std::size_t tope = SIZE_MAX);
  // Drops the `n` oldest samples (all of them when `n` exceeds the size).
  void descartar(std::size_t n);
  // Moves the destino.size() oldest samples into `destino`; false, and nothing moved, when
  // fewer are held.
  bool sacar(std::span<float> destino);
  void vaciar() { inicio_ = largo_ = 0; }
  // Allocates storage for at least `n` samples now, so that pushes up to that size never
  // allocate later (a real-time audio thread must not).
  void reservar(std::size_t n);

 private:
  void crecer(std::size_t minimo, std::size_t tope);
  // Moves the samples held to the start of the circle, in order.
  void enderezar();

  std::unique_ptr<float[]> datos_;  // uninitialised beyond what the circle has used
  std::size_t reservado_ = 0;
  std::size_t circulo_ = 0;
  std::size_t inicio_ = 0;  // index of the oldest sample in the circle
  std::size_t largo_ = 0;
};

}  // namespace mezclador
