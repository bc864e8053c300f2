#include "mezclador/canal.h"

#include <algorithm>
#include <cmath>

namespace mezclador {
namespace {

constexpr double kCambioMaximo = 1.01;  // the ratio stays within base / 1.01 .. base × 1.01
constexpr double kGananciaError = 0.01;  // ratio error per second of surplus in the ring
constexpr double kErrorMaximo = 0.001;   // at most 0.1 % of pitch
constexpr double kSuavizado = 0.01;      // low-pass step per frame: about 2 s at 50 frames/s
// Backlog beyond the target that a trim cuts at once. The steering absorbs 1 ms a second, so a
// burst after a stall of the server (everything at once, 1.5 s of it) would keep the recording
// that far behind for half an hour, and one source behind the other; deliveries of a large
// server quantum (170 ms) and the fragment stay well below it.
constexpr std::size_t kExcesoMs = 300;
// A burst arrives in a few deliveries: for 300 ms after a trim, what comes beyond the target and
// one delivery (40 ms, and its jitter) is the rest of it, and is cut as well.
constexpr std::uint32_t kTramasDeRafaga = 15;
constexpr std::size_t kExcesoEnRafagaMs = 60;

}  // namespace

bool Canal::leer(std::span<float, kMuestrasPorTrama> salida, bool recortar, std::chrono::microseconds tarde) {
  std::ranges::fill(salida, 0.0f);

  // Acquire pairs with the release in Entrada::abrir: the new rate is visible with the generation.
  const std::uint64_t g = entrada->generacion.load(std::memory_order_acquire);
  if (g != generacion) {
    generacion = g;
    frecuencia = entrada->frecuencia.load(std::memory_order_relaxed);
    correccion = 1.0;
    cebado = false;
    remuestreador.reset();
    const double base = frecuencia == 0 ? 0.0 : double(kFrecuenciaDeSalida) / frecuencia;
    if (base > 0 && std::isfinite(base)) {
      remuestreador.emplace(base, kCambioMaximo);
      acumulado.reserve(std::min<std::size_t>(remuestreador->necesita_maximo(), std::size_t{1} << 20));
    }
  }
  if (!remuestreador) return false;

  const std::size_t objetivo = frecuencia / 10;  // 100 ms of input
  const std::size_t necesita = remuestreador->necesita();
  if (desde_el_recorte < UINT32_MAX) ++desde_el_recorte;
  const std::size_t exceso = desde_el_recorte <= kTramasDeRafaga ? kExcesoEnRafagaMs : kExcesoMs;
  // Input that arrived after the frame fell due (at most what is held).
  const auto llegado_despues = [&](std::size_t hay) {
    const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(tarde.count(), 0));
    return static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{frecuencia} * us / 1'000'000, hay));
  };
  std::size_t hay = entrada->pendientes();
  std::size_t antes = hay - llegado_despues(hay);  // held when the frame fell due
  if (recortar && antes > objetivo + std::size_t{frecuencia} * exceso / 1000) {
    // What the producer adds meanwhile stays: the trim keeps a little more than `objetivo`.
    recortadas += entrada->descartar(antes - objetivo);
    desde_el_recorte = 0;
    hay = entrada->pendientes();
    antes = hay - llegado_despues(hay);
  }
  if (!cebado && (hay < necesita || antes < objetivo)) return false;
  cebado = true;
  acumulado.resize(necesita);  // within the capacity reserved for the stream
  // Fails only when fewer are held (or the producer emptied the queue for a new stream).
  if (!entrada->sacar(acumulado)) {
    cebado = false;  // prime again before delivering anything more
    return false;
  }
  const std::size_t pendientes = entrada->pendientes();
  const std::size_t restante = pendientes - llegado_despues(pendientes);

  if (!remuestreador->procesar(acumulado, salida)) {
    std::ranges::fill(salida, 0.0f);
    return false;
  }

  // Steer towards `objetivo` buffered: a fuller ring lowers the ratio, which consumes more input.
  const double error = std::clamp((double(restante) - double(objetivo)) / frecuencia * kGananciaError,
                                  -kErrorMaximo, kErrorMaximo);
  correccion += kSuavizado * ((1.0 - error) - correccion);
  const double nuevo = remuestreador->razon_base() * correccion;
  if (nuevo > 0 && std::isfinite(nuevo) && correccion >= 1.0 / kCambioMaximo && correccion <= kCambioMaximo)
    remuestreador->pedir_razon(nuevo);
  return true;
}

}  // namespace mezclador
