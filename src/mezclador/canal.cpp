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
// A burst arrives in a few deliveries: for 300 ms after a trim, a level more than 20 ms beyond
// the target is the rest of it (the level of regular deliveries stays within a few ms of it), and
// is cut as well. At 60 ms, a burst handed over in several turns left a source up to 25 ms
// behind, which the steering takes half a minute to absorb, and two sources that much apart.
constexpr std::size_t kExcesoEnRafagaMs = 20;

// The longest delivery the level accounts for: a burst after a stall says nothing about the rhythm.
constexpr std::int64_t kEntregaMaximaMs = 200;

}  // namespace

// A stream delivered in bunches of D samples every D samples' time, read a frame at a time,
// holds between its newest delivery and D less: what the steering holds at `objetivo` is the
// middle, what is held plus how long its newest samples have waited by the frame's due time,
// less D / 2. That sum is the same whenever the frame is read (a frame read late sees a
// delivery that came after it fell due, and as much less wait), so it holds for frames read in
// batches too; and every sample waits the same time from its arrival to its frame.
std::int64_t Canal::nivel(std::size_t hay, std::optional<std::chrono::steady_clock::time_point> vence) const {
  // Read after `hay`: the arrival is stored before the samples, so it is theirs or a later one.
  const std::int64_t llegada = entrada->llegada_ns.load(std::memory_order_relaxed);
  const auto f = static_cast<std::int64_t>(frecuencia);
  const std::int64_t entrega =
      std::min<std::int64_t>(entrada->entrega.load(std::memory_order_relaxed), f * kEntregaMaximaMs / 1000);
  std::int64_t espera = 0;  // in samples
  if (vence && llegada != 0) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(vence->time_since_epoch()).count() - llegada;
    // Beyond a delivery, the next one is late rather than more being held.
    espera = std::min(std::max<std::int64_t>(ns, -1'000'000'000) * f / 1'000'000'000, entrega);
  }
  return static_cast<std::int64_t>(hay) + espera - entrega / 2;
}

// A fresh stream starts where the steering will hold it, not merely once `objetivo` is held:
// with deliveries of 100 ms, that differs by up to 50 ms, which the steering takes a minute at a
// shifted pitch to absorb, and two sources started together would be as far apart meanwhile.
// The start falls inside a frame: the frame begins with zeros up to it.
std::optional<std::size_t> Canal::arranque(std::size_t hay, std::optional<std::chrono::steady_clock::time_point> vence) const {
  if (hay == 0) return std::nullopt;
  const auto necesita = static_cast<std::int64_t>(remuestreador->necesita());
  // The level after this frame takes necesita - ceros samples is `objetivo`.
  const std::int64_t ceros = static_cast<std::int64_t>(frecuencia / 10) + necesita - nivel(hay, vence);
  if (ceros >= necesita) return std::nullopt;
  if (ceros <= 0) return 0;
  if (static_cast<std::int64_t>(hay) < necesita - ceros) return std::nullopt;
  return static_cast<std::size_t>(ceros);
}

bool Canal::leer(std::span<float, kMuestrasPorTrama> salida, bool recortar,
                 std::optional<std::chrono::steady_clock::time_point> vence) {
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
  std::size_t hay = entrada->pendientes();
  if (const std::int64_t n = nivel(hay, vence);
      recortar && n > static_cast<std::int64_t>(objetivo + std::size_t{frecuencia} * exceso / 1000)) {
    // Down to where this frame leaves the level at `objetivo` (and a fresh stream starts at
    // once); what the producer adds meanwhile stays.
    recortadas += entrada->descartar(static_cast<std::size_t>(n) - objetivo - necesita);
    desde_el_recorte = 0;
    hay = entrada->pendientes();
  }
  std::size_t ceros = 0;
  if (!cebado) {
    const auto a = arranque(hay, vence);
    if (!a) return false;
    ceros = *a;
  }
  cebado = true;
  acumulado.resize(necesita);  // within the capacity reserved for the stream
  std::fill_n(acumulado.begin(), ceros, 0.0f);
  // Fails only when fewer are held (or the producer emptied the queue for a new stream).
  if (!entrada->sacar(std::span(acumulado).subspan(ceros))) {
    cebado = false;  // prime again before delivering anything more
    return false;
  }
  const std::int64_t restante = nivel(entrada->pendientes(), vence);

  if (!remuestreador->procesar(acumulado, salida)) {
    std::ranges::fill(salida, 0.0f);
    return false;
  }

  // Steer the level towards `objetivo`: a fuller ring lowers the ratio, which consumes more input.
  const double error = std::clamp((double(restante) - double(objetivo)) / frecuencia * kGananciaError,
                                  -kErrorMaximo, kErrorMaximo);
  correccion += kSuavizado * ((1.0 - error) - correccion);
  const double nuevo = remuestreador->razon_base() * correccion;
  if (nuevo > 0 && std::isfinite(nuevo) && correccion >= 1.0 / kCambioMaximo && correccion <= kCambioMaximo)
    remuestreador->pedir_razon(nuevo);
  return true;
}

}  // namespace mezclador
