// The sample queue inside a mixer input: a circular buffer whose storage grows on demand and is
// never given back, so that once it has reached its size no push or pop allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mezclador {

class Anillo {
 public:
  std::size_t size() const { return largo_; }
  bool empty() const { return largo_ == 0; }
  // Storage already allocated, in samples.
  std::size_t reservado() const { return datos_.size(); }

  // Appends after the newest samples, a sample that is not finite as 0; grows the storage only
  // when it is full, and then not beyond `tope` samples unless the samples held need more.
  void empujar(std::span<const float> muestras, std::size_t tope = SIZE_MAX);
  // Drops the `n` oldest samples (all of them when `n` exceeds the size).
  void descartar(std::size_t n);
  // Moves the destino.size() oldest samples into `destino`; false, and nothing moved, when
  // fewer are held.
  bool sacar(std::span<float> destino);
  void vaciar() { inicio_ = largo_ = 0; }

 private:
  void crecer(std::size_t minimo, std::size_t tope);

  std::vector<float> datos_;
  std::size_t inicio_ = 0;  // index of the oldest sample in datos_
  std::size_t largo_ = 0;
};

}  // namespace mezclador
