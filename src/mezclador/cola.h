// The sample queue inside a mixer input, for exactly one producer (a capture callback, which
// must never wait) and one consumer (the engine): it keeps the newest `tope` samples, and the
// producer takes no lock, allocates nothing and makes no system call.
//
// Samples have 64-bit positions that only grow. The producer overwrites the oldest when it gets
// ahead, without asking the consumer; the consumer copies with atomic loads and then checks,
// as a sequence lock does, that the producer did not announce a write over what it copied
// (it then reads again, from the newest samples). Producer-side operations (`abrir`, `empujar`)
// must be ordered with one another (one thread, or threads handing over through a join or a
// start); so must the consumer's.
//
// Memory: storage reserved ahead is left untouched, and costs no resident memory, until samples
// need it. The storage is a row of circles of growing size (16384 samples, doubling, then the
// last one large enough for `tope` with a quarter spare); the producer moves to the next circle,
// copying what is held, only when what is held passes three quarters of the one in use. A
// source the engine keeps up with touches only the first 64 KiB; a circle as large as `tope`
// would be walked all over within 5 s of audio.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace mezclador {

class Cola {
 public:
  // Empty, keeping at most `tope` samples.
  explicit Cola(std::size_t tope);
  Cola(const Cola&) = delete;
  Cola& operator=(const Cola&) = delete;
  ~Cola();

  // Producer side.
  // Empties the queue and from now on keeps at most `tope` samples; allocates storage (never
  // given back) only when `tope` exceeds every earlier one. Not for a real-time thread.
  void abrir(std::size_t tope);
  // Appends after the newest samples (only the block's last `tope` when it is larger), a sample
  // that is not finite as 0, dropping the oldest beyond `tope`. Real-time safe.
  void empujar(std::span<const float> muestras);

  // Consumer side.
  // Samples held at this moment.
  std::size_t pendientes() const;
  // Moves the destino.size() oldest samples into `destino`; false, and nothing moved, when
  // fewer are held.
  bool sacar(std::span<float> destino);
  // Drops the `n` oldest samples (all of them when fewer are held); returns how many went.
  std::size_t descartar(std::size_t n);
  void vaciar();

  // Storage allocated for the current `tope`, and how far into it samples were ever written,
  // in samples: the resident cost. Read with the producer quiet.
  std::size_t reservado() const;
  std::size_t tocado() const { return tocado_; }

 private:
  struct Bloque;
  struct Vista {
    std::uint64_t desde, hasta;  // positions held: [desde, hasta)
  };
  Vista ver() const;
  Bloque* proteger();
  void soltar();
  void pasar_a(std::size_t circulo, std::uint64_t primero);
  void escribir(std::span<const float> muestras);

  // Shared. The producer announces up to where it may be writing, then writes the samples, then
  // publishes what it has written with `escrito_` (release).
  std::atomic<std::uint64_t> anunciado_{0};
  std::atomic<std::uint64_t> escrito_{0};
  // The oldest position kept: everything before it was dropped, taken, or emptied by `abrir`.
  std::atomic<std::uint64_t> primero_{0};
  // The consumer's own position, read by the producer only to size what it keeps.
  std::atomic<std::uint64_t> leido_visto_{0};
  std::atomic<Bloque*> bloque_{nullptr};
  std::atomic<Bloque*> en_uso_{nullptr};  // the storage the consumer is reading, if any

  // The producer's own.
  std::unique_ptr<Bloque> actual_;
  std::vector<std::unique_ptr<Bloque>> retirados_;  // replaced while the consumer was reading them
  std::size_t tope_;
  std::uint64_t escrito_local_ = 0;
  std::uint64_t primero_local_ = 0;
  std::size_t circulo_ = 0;        // index of the circle in use in `actual_`
  std::uint64_t desde_ = 0;        // the position stored at the first index of that circle
  std::size_t tocado_ = 0;

  // The consumer's own.
  std::uint64_t leido_ = 0;
};

}  // namespace mezclador
