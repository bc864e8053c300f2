#include "fuentes/mezcla.h"

#include <algorithm>

namespace fuentes::captura {
namespace {

// The largest block handed to the input at once: the context's mix buffer holds this many
// frames without growing.
constexpr std::size_t kBloque = 4096;

}  // namespace

void Mezcla::Carril::meter(float x) {
  std::size_t p = inicio + lleno;
  if (p >= anillo.size()) p -= anillo.size();
  anillo[p] = x;
  ++lleno;
}

void Mezcla::Carril::sumar_en(std::span<float> suma) {
  // Two runs at most: up to the ring's end, then from its start.
  const std::size_t n = std::min(suma.size(), lleno);
  const std::size_t primera = std::min(n, anillo.size() - inicio);
  for (std::size_t i = 0; i < primera; ++i) suma[i] += anillo[inicio + i];
  for (std::size_t i = primera; i < n; ++i) suma[i] += anillo[i - primera];
  inicio += n;
  if (inicio >= anillo.size()) inicio -= anillo.size();
  lleno -= n;
}

Mezcla::Mezcla(Contexto& contexto, std::size_t espera) : contexto_(contexto), espera_(std::max<std::size_t>(espera, 1)) {
  suma_.reserve(kBloque);
}

bool Mezcla::tiene(std::uint32_t clave) const {
  return std::ranges::any_of(carriles_, [&](const Carril& c) { return c.clave == clave && !c.quitado; });
}

Mezcla::Carril* Mezcla::buscar(std::uint32_t clave) {
  for (Carril& c : carriles_)
    if (c.clave == clave && !c.quitado) return &c;
  return nullptr;
}

void Mezcla::poner(std::uint32_t clave) {
  if (buscar(clave)) return;
  Carril c;
  c.clave = clave;
  // Room for the wait and one more piece of that size: after every push each lane holds less
  // than `espera_`, and data comes in pieces of at most that.
  c.anillo.assign(2 * espera_, 0.0f);
  carriles_.push_back(std::move(c));
}

void Mezcla::callar(std::uint32_t clave) {
  if (Carril* c = buscar(clave)) {
    c->empezado = false;
    c->deuda = 0;
  }
  empujar();
}

void Mezcla::quitar(std::uint32_t clave) {
  if (Carril* c = buscar(clave)) c->quitado = true;
  empujar();
}

void Mezcla::recibir(std::uint32_t clave, const float* datos, std::size_t tramas, std::uint32_t canales) {
  Carril* c = buscar(clave);
  if (!c || canales == 0) return;
  if (!c->empezado) {
    // The end of its first delivery meets the newest samples of the lanes already running.
    std::size_t otros = 0;
    for (const Carril& o : carriles_)
      if (&o != c && o.empezado) otros = std::max(otros, o.lleno);
    for (std::size_t i = tramas; i < otros && c->lleno < espera_; ++i) c->meter(0.0f);
    c->empezado = true;
  }
  const float escala = 1.0f / static_cast<float>(canales);
  // Late data already given out as silence is dropped, so the lane stays in line.
  const std::size_t saltar = std::min(c->deuda, tramas);
  c->deuda -= saltar;
  std::size_t i = saltar;
  while (i < tramas) {
    const std::size_t trozo = std::min(tramas - i, espera_);
    if (!datos) {
      for (std::size_t k = 0; k < trozo; ++k) c->meter(0.0f);
    } else if (canales == 2) {  // the common case, kept simple enough to vectorise
      for (std::size_t k = 0; k < trozo; ++k) c->meter((datos[2 * (i + k)] + datos[2 * (i + k) + 1]) * escala);
    } else {
      for (std::size_t k = 0; k < trozo; ++k) {
        float s = 0.0f;
        for (std::uint32_t j = 0; j < canales; ++j) s += datos[(i + k) * canales + j];
        c->meter(s * escala);
      }
    }
    i += trozo;
    empujar();
    c = buscar(clave);  // a push removes finished lanes, which moves the others
    if (!c) return;
  }
}

// Sends what every delivering lane has; when one lags by `espera_`, sends the fullest lane's
// samples with silence for the missing ones, and remembers that the lagging lane owes them.
void Mezcla::empujar() {
  for (;;) {
    std::size_t minimo = SIZE_MAX, maximo = 0;
    for (const Carril& c : carriles_) {
      maximo = std::max(maximo, c.lleno);
      if (c.empezado && !c.quitado) minimo = std::min(minimo, c.lleno);
    }
    std::size_t n = minimo == SIZE_MAX ? maximo : minimo;
    if (n == 0 && maximo >= espera_) {
      n = maximo;
      for (Carril& c : carriles_)
        if (c.empezado && !c.quitado && c.lleno < n) c.deuda = std::min(c.deuda + (n - c.lleno), espera_);
    }
    // Gone lanes that have given everything leave.
    std::erase_if(carriles_, [](const Carril& c) { return c.quitado && c.lleno == 0; });
    if (n == 0) return;
    enviar(std::min(n, kBloque));
  }
}

void Mezcla::enviar(std::size_t n) {
  suma_.assign(n, 0.0f);
  for (Carril& c : carriles_) c.sumar_en(suma_);
  const Bufer b{suma_.data(), 1, static_cast<std::uint32_t>(n * 4)};
  al_llegar(contexto_, std::span<const Bufer>(&b, 1));
}

}  // namespace fuentes::captura
