#include "comun/senal.h"

namespace comun {

// The standard wait: it may spin briefly first, which is harmless at this platform's thread counts.
void Senal::dormir(std::uint32_t visto) { valor_.wait(visto, std::memory_order_seq_cst); }

void Senal::despertar(bool todos) {
  if (todos) valor_.notify_all();
  else valor_.notify_one();
}

}  // namespace comun
