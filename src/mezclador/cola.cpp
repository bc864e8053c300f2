#include "mezclador/cola.h"

#include <algorithm>
#include <bit>
#include <cassert>

namespace mezclador {
namespace {

constexpr std::size_t kPrimerCirculo = 16384;  // 64 KiB: over 300 ms at 48000 Hz
constexpr std::size_t kCirculos = 48;          // doubling from 16384 passes any size in memory
constexpr int kDesplazamiento = 56;            // a position needs fewer bits: 2^56 samples are millennia
constexpr std::uint64_t kPosicion = (std::uint64_t{1} << kDesplazamiento) - 1;

// What a circle may hold before the producer moves to the next: the spare quarter keeps the
// producer's next writes away from samples the consumer may be copying.
std::size_t holgura(std::size_t circulo) { return circulo - circulo / 4; }

// Samples are shared words written by one thread while the other may read them: atomic
// accesses. Release on each store and acquire on each load: a consumer that reads a word the
// producer wrote after announcing a write sees that announcement when it checks its copy (the
// sequence-lock check without fences, which ThreadSanitizer does not follow). On x86-64 both are
// plain moves; on ARM64 one instruction each, like the plain ones. std::atomic_ref is missing from
// the libc++ of older Apple toolchains; these are the builtins it is made of, in GCC and Clang.
inline void poner(std::uint32_t* p, std::uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline std::uint32_t tomar(const std::uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

// A NaN or an infinity would pass through the mix into the encoder, and one infinity alone
// holds the limiter near zero for tens of milliseconds: such samples enter as silence. The test
// is on the exponent bits, in integers.
inline std::uint32_t finita(float x) {
  constexpr std::uint32_t kExponente = 0x7f800000;  // all ones: an infinity or a NaN
  const auto b = std::bit_cast<std::uint32_t>(x);
  return (b & kExponente) == kExponente ? 0u : b;
}

}  // namespace

// Storage for one `tope`: a row of circles in one allocation, untouched until written.
struct Cola::Bloque {
  struct Circulo {
    std::size_t inicio, largo;
  };

  Bloque(std::size_t t, std::uint64_t desde) : tope(t), region(desde) {
    // The last circle holds `tope` within its three quarters.
    const std::size_t ultimo = t + t / 3 + 4;
    std::size_t total = 0;
    for (std::size_t largo = kPrimerCirculo;; largo *= 2) {
      largo = std::min(largo, ultimo);
      circulos[n++] = {total, largo};
      total += largo;
      if (largo == ultimo) break;
    }
    assert(holgura(ultimo) >= t);
    // new[] of a trivial type leaves it uninitialised: the pages stay untouched until written.
    datos.reset(new std::uint32_t[total]);
    tamano = total;
  }

  std::size_t tope;
  std::unique_ptr<std::uint32_t[]> datos;
  std::size_t tamano = 0;
  Circulo circulos[kCirculos] = {};
  std::size_t n = 0;
  // The circle in use (high bits) and the position stored at its first index, published with
  // release after the samples held were copied into it.
  std::atomic<std::uint64_t> region;

  // Index of position `q` in circle `c` whose first index holds position `desde`.
  std::size_t indice(std::size_t c, std::uint64_t desde, std::uint64_t q) const {
    return static_cast<std::size_t>((q - desde) % circulos[c].largo);
  }
};

Cola::Cola(std::size_t tope) : actual_(std::make_unique<Bloque>(tope, 0)), tope_(tope) {
  bloque_.store(actual_.get(), std::memory_order_relaxed);  // published by whatever shares the queue
}

Cola::~Cola() = default;

std::size_t Cola::reservado() const { return actual_->tamano; }

void Cola::abrir(std::size_t tope) {
  tope_ = tope;
  // Emptying is a new oldest position; the consumer takes the larger of it and its own. Stored
  // before the storage below and before the caller's release of the new generation, so whoever
  // sees either sees the queue empty.
  primero_local_ = escrito_local_;
  primero_.store(primero_local_, std::memory_order_relaxed);
  if (tope <= actual_->tope) return;

  auto nuevo = std::make_unique<Bloque>(tope, escrito_local_);
  // seq_cst, with the consumer's in `proteger`: either the consumer sees the new storage before
  // it reads, or the check below sees it reading the old one (both sides store then load).
  bloque_.store(nuevo.get(), std::memory_order_seq_cst);
  retirados_.push_back(std::move(actual_));
  actual_ = std::move(nuevo);
  circulo_ = 0;
  desde_ = escrito_local_;
  const Bloque* leyendo = en_uso_.load(std::memory_order_seq_cst);
  std::erase_if(retirados_, [&](const std::unique_ptr<Bloque>& b) { return b.get() != leyendo; });
}

void Cola::empujar(std::span<const float> muestras) {
  if (muestras.size() > tope_) muestras = muestras.last(tope_);
  if (muestras.empty()) return;
  const std::uint64_t fin = escrito_local_ + muestras.size();
  // Relaxed: a stale position is an older one, which only keeps more.
  const std::uint64_t leido = leido_visto_.load(std::memory_order_relaxed);
  const std::uint64_t primero = std::max({primero_local_, leido, fin > tope_ ? fin - tope_ : 0});
  const Bloque& b = *actual_;
  if (fin - primero > holgura(b.circulos[circulo_].largo) && circulo_ + 1 < b.n) {
    std::size_t c = circulo_ + 1;
    while (c + 1 < b.n && holgura(b.circulos[c].largo) < fin - primero) ++c;
    pasar_a(c, primero);
  }
  primero_local_ = primero;
  escribir(muestras);
}

// Copies what is held from the circle in use into circle `c`, then publishes it.
void Cola::pasar_a(std::size_t c, std::uint64_t primero) {
  Bloque& b = *actual_;
  std::uint32_t* de = b.datos.get() + b.circulos[circulo_].inicio;
  std::uint32_t* a = b.datos.get() + b.circulos[c].inicio;
  const std::size_t largo = b.circulos[circulo_].largo;
  std::size_t i = b.indice(circulo_, desde_, primero);
  const std::size_t n = static_cast<std::size_t>(escrito_local_ - primero);
  for (std::size_t j = 0; j < n; ++j) {
    poner(a + j, tomar(de + i));
    if (++i == largo) i = 0;
  }
  tocado_ = std::max(tocado_, b.circulos[c].inicio + n);
  circulo_ = c;
  desde_ = primero;
  // Relaxed, then the release below: a consumer that sees the new circle sees this bound too,
  // and so never asks it for a position older than the copy.
  primero_.store(primero, std::memory_order_relaxed);
  // Release: the copy is visible to whoever sees the new circle.
  b.region.store((std::uint64_t{c} << kDesplazamiento) | primero, std::memory_order_release);
}

void Cola::escribir(std::span<const float> muestras) {
  Bloque& b = *actual_;
  const Bloque::Circulo circulo = b.circulos[circulo_];
  const std::uint64_t fin = escrito_local_ + muestras.size();
  // Announce, then write: relaxed, for each word written after it is a release (`poner`).
  anunciado_.store(fin, std::memory_order_relaxed);
  std::uint32_t* datos = b.datos.get() + circulo.inicio;
  std::size_t i = b.indice(circulo_, desde_, escrito_local_);
  const std::size_t primera = std::min(muestras.size(), circulo.largo - i);
  for (std::size_t j = 0; j < primera; ++j) poner(datos + i + j, finita(muestras[j]));
  for (std::size_t j = primera; j < muestras.size(); ++j) poner(datos + j - primera, finita(muestras[j]));
  tocado_ = std::max(tocado_, circulo.inicio + (primera < muestras.size() ? circulo.largo : i + primera));
  escrito_local_ = fin;
  primero_.store(primero_local_, std::memory_order_relaxed);
  // Release: whoever sees the new end sees the samples before it, and the bound stored above.
  escrito_.store(fin, std::memory_order_release);
}

Cola::Vista Cola::ver() const {
  for (;;) {
    // Acquire pairs with the release of `escribir`: the bound loaded after it is at least the one
    // stored with this end, or a later one.
    const std::uint64_t hasta = escrito_.load(std::memory_order_acquire);
    const std::uint64_t desde = std::max(leido_, primero_.load(std::memory_order_relaxed));
    // A bound newer than the end loaded comes with a newer end: look again.
    if (desde <= hasta) return {desde, hasta};
  }
}

std::size_t Cola::pendientes() const {
  const Vista v = ver();
  return static_cast<std::size_t>(v.hasta - v.desde);
}

Cola::Bloque* Cola::proteger() {
  Bloque* b = bloque_.load(std::memory_order_seq_cst);
  for (;;) {
    // seq_cst: see `abrir`. Once the storage is still current after the announcement, the
    // producer cannot free it until `soltar`.
    en_uso_.store(b, std::memory_order_seq_cst);
    Bloque* ahora = bloque_.load(std::memory_order_seq_cst);
    if (ahora == b) return b;
    b = ahora;
  }
}

// Release: the copy out of the storage happens before the producer may free it.
void Cola::soltar() { en_uso_.store(nullptr, std::memory_order_release); }

bool Cola::sacar(std::span<float> destino) {
  const std::size_t n = destino.size();
  for (;;) {
    Bloque* b = proteger();
    const std::uint64_t hasta = escrito_.load(std::memory_order_acquire);
    // Acquire pairs with the release in `pasar_a`: the circle's copy, and its bound, are visible.
    const std::uint64_t region = b->region.load(std::memory_order_acquire);
    const std::uint64_t desde = std::max(leido_, primero_.load(std::memory_order_relaxed));
    if (desde > hasta) continue;  // a bound newer than the end: look again
    if (hasta - desde < n) {
      soltar();
      return false;
    }
    const auto c = static_cast<std::size_t>(region >> kDesplazamiento);
    const std::uint64_t inicio_region = region & kPosicion;
    if (desde < inicio_region) continue;  // storage or circle replaced meanwhile: look again
    const Bloque::Circulo circulo = b->circulos[c];
    const std::uint32_t* datos = b->datos.get() + circulo.inicio;
    std::size_t i = b->indice(c, inicio_region, desde);
    for (std::size_t j = 0; j < n; ++j) {
      destino[j] = std::bit_cast<float>(tomar(datos + i));
      if (++i == circulo.largo) i = 0;
    }
    // Relaxed: if any word copied was written after an announcement, its acquire (`tomar`) makes
    // that announcement, or a later one, the value loaded here. Then nothing at or after
    // `desde` was overwritten, as that takes writing `desde + largo`.
    const bool intacta = anunciado_.load(std::memory_order_relaxed) <= desde + circulo.largo &&
                         bloque_.load(std::memory_order_relaxed) == b;
    if (!intacta) continue;  // the producer lapped the copy: read the newest samples again
    soltar();
    leido_ = desde + n;
    leido_visto_.store(leido_, std::memory_order_relaxed);  // only a hint for the producer
    return true;
  }
}

std::size_t Cola::descartar(std::size_t n) {
  const Vista v = ver();
  const std::size_t quitadas = static_cast<std::size_t>(std::min<std::uint64_t>(n, v.hasta - v.desde));
  leido_ = v.desde + quitadas;
  leido_visto_.store(leido_, std::memory_order_relaxed);
  return quitadas;
}

void Cola::vaciar() {
  leido_ = ver().hasta;
  leido_visto_.store(leido_, std::memory_order_relaxed);
}

}  // namespace mezclador
