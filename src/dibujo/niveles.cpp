#include "dibujo/niveles.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "dibujo/lectura.h"
#include "opus/decodificador.h"

namespace dibujo {

namespace {

// Two decoding threads are enough to keep a disk busy, and each costs a decoder and a cluster.
constexpr std::size_t kHilos = 2;

struct Decodificacion {
  opus::Decodificador decodificador;
  std::array<float, opus::kMuestrasMaximas> muestras{};
  std::uint64_t fallidos = 0;

  // The peak of one packet; an empty one (never written by the recorder) counts as failed.
  float nivel(std::span<const std::uint8_t> p) {
    const int n = p.empty() ? -1 : decodificador.decodificar(p, muestras);
    if (n < 0) {
      ++fallidos;
      return -120.0f;
    }
    return dbfs(std::span<const float>(muestras.data(), static_cast<std::size_t>(n)));
  }
};

// The chunks of part `parte` (whose first chunk is `k0` in `plano`), decoded into `nivel`.
void medir_parte(const Parte& parte, std::size_t k0, const Plano& plano, Decodificacion& d, std::vector<float>& nivel) {
  const std::size_t columnas = nivel.size() - 1;
  d.decodificador.reiniciar();
  for (std::size_t i = 0; i < parte.trozos.size(); ++i) {
    const Trozo& t = parte.trozos[i];
    Plano::Reloj reloj{plano, k0 + i};
    std::uint64_t trama = 0;
    const auto al_paquete = [&](std::span<const std::uint8_t> p) {
      const float v = d.nivel(p);
      const double f = plano.fraccion(reloj.en(20 * trama++));
      float& c = nivel[std::min(columnas, static_cast<std::size_t>(f * static_cast<double>(columnas)))];
      c = std::max(c, v);
    };
    (void)leer_trozo(t.ruta, t.tramas, al_paquete);  // what cannot be read again was noted the first time
  }
}

}  // namespace

Niveles medir(const Grabacion& g, const Plano& plano, std::size_t columnas) {
  Niveles r;
  r.por_parte.assign(g.partes.size(), std::vector<float>(columnas + 1, kSinAudio));
  std::vector<std::size_t> k0;  // each part's first chunk in `plano`
  for (std::size_t k = 0; const Parte& p : g.partes) {
    k0.push_back(k);
    k += p.trozos.size();
  }
  std::atomic<std::size_t> siguiente = 0;
  std::mutex cerrojo;  // guards `r.error` and `r.fallidos`
  const auto trabajar = [&] {
    auto dec = opus::Decodificador::nuevo();
    if (!dec) {
      std::lock_guard l(cerrojo);
      r.error = dec.error();
      return;
    }
    Decodificacion d{std::move(*dec)};
    for (std::size_t i; (i = siguiente++) < g.partes.size();) medir_parte(g.partes[i], k0[i], plano, d, r.por_parte[i]);
    std::lock_guard l(cerrojo);
    r.fallidos += d.fallidos;
  };
  std::vector<std::thread> hilos;
  for (std::size_t i = 1; i < std::min(kHilos, g.partes.size()); ++i) hilos.emplace_back(trabajar);
  trabajar();
  for (std::thread& h : hilos) h.join();
  return r;
}

}  // namespace dibujo
