#include "mezclador/anillo.h"

#include <algorithm>

namespace mezclador {

Anillo::Anillo(const Anillo& o)
    : datos_(o.reservado_ ? new float[o.reservado_] : nullptr), reservado_(o.reservado_), circulo_(o.circulo_), largo_(o.largo_) {
  const std::size_t primera = std::min(largo_, circulo_ - o.inicio_);
  std::copy_n(o.datos_.get() + o.inicio_, primera, datos_.get());
  std::copy_n(o.datos_.get(), largo_ - primera, datos_.get() + primera);
}

void Anillo::swap(Anillo& o) noexcept {
  std::swap(datos_, o.datos_);
  std::swap(reservado_, o.reservado_);
  std::swap(circulo_, o.circulo_);
  std::swap(inicio_, o.inicio_);
  std::swap(largo_, o.largo_);
}

void Anillo::enderezar() {
  std::rotate(datos_.get(), datos_.get() + inicio_, datos_.get() + circulo_);
  inicio_ = 0;
}

void Anillo::reservar(std::size_t n) {
  if (n <= reservado_) return;
  // new float[] leaves the samples uninitialised: the pages stay untouched until used.
  std::unique_ptr<float[]> mas(new float[n]);
  enderezar();
  std::copy_n(datos_.get(), largo_, mas.get());
  datos_ = std::move(mas);
  reservado_ = n;
}

void Anillo::crecer(std::size_t minimo, std::size_t tope) {
  // Doubling keeps the number of reallocations small while a ring fills up for the first time.
  const std::size_t nuevo = std::max(minimo, std::min(std::max(circulo_ * 2, std::size_t{64}), tope));
  if (nuevo > reservado_) reservar(nuevo);
  else enderezar();
  circulo_ = nuevo;
}

void Anillo::empujar(std::span<const float> muestras, std::size_t tope) {
  if (muestras.empty()) return;
  if (largo_ + muestras.size() > circulo_) crecer(largo_ + muestras.size(), tope);
  std::size_t fin = inicio_ + largo_;
  if (fin >= circulo_) fin -= circulo_;
  const std::size_t primera = std::min(muestras.size(), circulo_ - fin);
  std::copy_n(muestras.begin(), primera, datos_.get() + fin);
  std::copy(muestras.begin() + static_cast<std::ptrdiff_t>(primera), muestras.end(), datos_.get());
  largo_ += muestras.size();
}

void Anillo::descartar(std::size_t n) {
  if (n >= largo_) {
    vaciar();
    return;
  }
  inicio_ += n;
  if (inicio_ >= circulo_) inicio_ -= circulo_;
  largo_ -= n;
}

bool Anillo::sacar(std::span<float> destino) {
  if (destino.size() > largo_) return false;
  const std::size_t primera = std::min(destino.size(), circulo_ - inicio_);
  std::copy_n(datos_.get() + inicio_, primera, destino.begin());
  std::copy_n(datos_.get(), destino.size() - primera, destino.begin() + static_cast<std::ptrdiff_t>(primera));
  descartar(destino.size());
  return true;
}

}  // namespace mezclador
