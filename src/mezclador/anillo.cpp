#include "mezclador/anillo.h"

#include <algorithm>

namespace mezclador {

void Anillo::crecer(std::size_t minimo, std::size_t tope) {
  // Doubling keeps the number of reallocations small while a ring fills up for the first time.
  const std::size_t nuevo = std::max(minimo, std::min(std::max(datos_.size() * 2, std::size_t{64}), tope));
  std::vector<float> mas(nuevo);
  const std::size_t primera = std::min(largo_, datos_.size() - inicio_);
  std::copy_n(datos_.begin() + static_cast<std::ptrdiff_t>(inicio_), primera, mas.begin());
  std::copy_n(datos_.begin(), largo_ - primera, mas.begin() + static_cast<std::ptrdiff_t>(primera));
  datos_ = std::move(mas);
  inicio_ = 0;
}

void Anillo::empujar(std::span<const float> muestras, std::size_t tope) {
  if (muestras.empty()) return;
  if (largo_ + muestras.size() > datos_.size()) crecer(largo_ + muestras.size(), tope);
  const std::size_t cap = datos_.size();
  std::size_t fin = inicio_ + largo_;
  if (fin >= cap) fin -= cap;
  const std::size_t primera = std::min(muestras.size(), cap - fin);
  std::copy_n(muestras.begin(), primera, datos_.begin() + static_cast<std::ptrdiff_t>(fin));
  std::copy(muestras.begin() + static_cast<std::ptrdiff_t>(primera), muestras.end(), datos_.begin());
  largo_ += muestras.size();
}

void Anillo::descartar(std::size_t n) {
  if (n >= largo_) {
    vaciar();
    return;
  }
  inicio_ += n;
  if (inicio_ >= datos_.size()) inicio_ -= datos_.size();
  largo_ -= n;
}

bool Anillo::sacar(std::span<float> destino) {
  if (destino.size() > largo_) return false;
  const std::size_t primera = std::min(destino.size(), datos_.size() - inicio_);
  std::copy_n(datos_.begin() + static_cast<std::ptrdiff_t>(inicio_), primera, destino.begin());
  std::copy_n(datos_.begin(), destino.size() - primera, destino.begin() + static_cast<std::ptrdiff_t>(primera));
  descartar(destino.size());
  return true;
}

}  // namespace mezclador
