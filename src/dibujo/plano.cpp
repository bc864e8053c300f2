/*
 * Turns positions in the audio into wall-clock stretches. The constructor assigns each gap to the
 * chunk it precedes, the chunk it interrupts or the end, places the inner gaps first because they
 * lengthen their chunk, and then takes the axis from the extremes. Chunks are held by pointer, so
 * the Grabacion must outlive the Plano with its vectors unchanged.
 */
#include "dibujo/plano.h"

#include <algorithm>
#include <limits>

namespace dibujo {

Plano::Plano(const Grabacion& g) {
  for (const Parte& p : g.partes)
    for (const Trozo& t : p.trozos) trozos.push_back(&t);
  std::vector<std::uint64_t> dentro(trozos.size(), 0);         // gap time inside each chunk
  std::vector<std::vector<std::size_t>> antes(trozos.size());  // gaps that end where a chunk starts
  std::vector<std::vector<std::size_t>> en(trozos.size());     // gaps inside a chunk's audio
  std::vector<std::size_t> al_final;
  internos.resize(trozos.size());
  const std::vector<diario::Hueco> vacio;
  const auto& huecos = g.diario ? g.diario->huecos : vacio;
  de_hueco.resize(huecos.size());
  for (std::size_t h = 0; h < huecos.size(); ++h) {
    const std::uint64_t p = huecos[h].posicion_ms;
    // The first chunk whose audio ends after p (chunks are in audio order).
    const auto it = std::partition_point(trozos.begin(), trozos.end(), [p](const Trozo* t) {
      // A gap exactly where one chunk's audio ends and the next begins, say at 10000, skips the
      // first and lands in antes of the second.
      return sumar(t->audio_desde_ms, t->ms()) <= p;
    });
    const auto k = static_cast<std::size_t>(it - trozos.begin());
    if (k == trozos.size()) {
      al_final.push_back(h);
    } else if (trozos[k]->audio_desde_ms >= p) {
      antes[k].push_back(h);
    } else {
      en[k].push_back(h);
    }
  }
  // By position, whatever the journal's order: a gap follows the audio and the gaps before it.
  for (std::size_t k = 0; k < trozos.size(); ++k) {
    std::stable_sort(en[k].begin(), en[k].end(),
                     [&](std::size_t a, std::size_t b) { return huecos[a].posicion_ms < huecos[b].posicion_ms; });
    const Trozo& t = *trozos[k];
    for (const std::size_t h : en[k]) {
      // A chunk opened at 10000 with gaps of 2000 at 4000 and 1000 at 6000 puts them at
      // 14000-16000 and 18000-19000: dentro shifts the second by the first.
      const std::uint64_t p = huecos[h].posicion_ms - t.audio_desde_ms, d = huecos[h].duracion_ms;
      const std::uint64_t desde = sumar(sumar(t.capturado_en_ms, p), dentro[k]);
      de_hueco[h] = {desde, sumar(desde, d)};
      dentro[k] = sumar(dentro[k], d);
      internos[k].push_back({p, d});
    }
  }
  std::uint64_t fin = g.diario ? g.diario->inicio_ms : 0;
  for (std::size_t k = 0; k < trozos.size(); ++k) {
    const Trozo& t = *trozos[k];
    de_trozo.push_back({t.capturado_en_ms, sumar(sumar(t.capturado_en_ms, t.ms()), dentro[k])});
    std::uint64_t hasta = t.capturado_en_ms;
    // Backwards, because only the last gap's end is known: before a chunk opened at 50000, gaps of
    // 2000 and 3000 become 45000-47000 and 47000-50000.
    for (auto it = antes[k].rbegin(); it != antes[k].rend(); ++it) {
      const std::uint64_t d = huecos[*it].duracion_ms;
      de_hueco[*it] = {hasta > d ? hasta - d : 0, hasta};
      hasta = de_hueco[*it].desde;
    }
    fin = de_trozo.back().hasta;
  }
  for (std::size_t h : al_final) {
    de_hueco[h] = {fin, sumar(fin, huecos[h].duracion_ms)};
    fin = de_hueco[h].hasta;
  }
  t0 = std::numeric_limits<std::uint64_t>::max();
  t1 = 0;
  if (g.diario) t0 = t1 = g.diario->inicio_ms;
  for (const auto* v : {&de_trozo, &de_hueco})
    for (const Tramo& r : *v) {
      t0 = std::min(t0, r.desde);
      t1 = std::max(t1, r.hasta);
    }
  if (t0 > t1) t0 = t1 = 0;
  // fraccion divides by t1 - t0, so the axis must never be empty; near the top of the range it
  // grows downwards instead.
  if (t1 - t0 < 1000) {
    if (t0 <= std::numeric_limits<std::uint64_t>::max() - 1000) t1 = t0 + 1000;
    else t0 = t1 - 1000;
  }
}

double Plano::fraccion(std::uint64_t t) const {
  const double f = static_cast<double>(t - std::min(t, t0)) / static_cast<double>(t1 - t0);
  return std::clamp(f, 0.0, 1.0);
}

std::vector<Tramo> Plano::vacios() const {
  std::vector<Tramo> todo = de_trozo;
  todo.insert(todo.end(), de_hueco.begin(), de_hueco.end());
  std::sort(todo.begin(), todo.end(), [](const Tramo& a, const Tramo& b) { return a.desde < b.desde; });
  std::vector<Tramo> r;
  std::uint64_t hasta = todo.empty() ? 0 : todo.front().hasta;
  for (const Tramo& t : todo) {
    // hasta is the furthest end so far, so a short stretch nested in a longer one opens no false
    // void.
    if (t.desde > sumar(hasta, kVacioMinimoMs)) r.push_back({hasta, t.desde});
    hasta = std::max(hasta, t.hasta);
  }
  return r;
}

std::uint64_t Plano::Reloj::en(std::uint64_t ms) {
  // A frame exactly at a gap's position falls after it: with a gap of 2000 at 4000, frame 3980 is
  // unshifted and frame 4000 moves by 2000.
  const auto& gaps = plano.internos[k];
  while (siguiente < gaps.size() && gaps[siguiente].first <= ms) dentro = sumar(dentro, gaps[siguiente++].second);
  return sumar(sumar(plano.trozos[k]->capturado_en_ms, ms), dentro);
}

}  // namespace dibujo
