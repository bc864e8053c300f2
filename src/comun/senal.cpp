#include "comun/senal.h"

namespace comun {

// Both sides use sequentially consistent operations on two words: either the sleeper sees the new
// value before it sleeps, or the waker sees the sleeper counted and wakes it.
void Senal::esperar(std::uint32_t visto) {
  durmiendo_.fetch_add(1, std::memory_order_seq_cst);
  if (valor_.load(std::memory_order_seq_cst) == visto) dormir(visto);
  durmiendo_.fetch_sub(1, std::memory_order_seq_cst);
}

void Senal::avisar_uno() {
  valor_.fetch_add(1, std::memory_order_seq_cst);
  if (durmiendo_.load(std::memory_order_seq_cst) > 0) despertar(false);
}

void Senal::avisar_todos() {
  valor_.fetch_add(1, std::memory_order_seq_cst);
  if (durmiendo_.load(std::memory_order_seq_cst) > 0) despertar(true);
}

}  // namespace comun
