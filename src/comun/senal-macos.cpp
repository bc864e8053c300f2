#include "comun/senal.h"

namespace comun {

// The standard library's wait, which may spin briefly before it sleeps.
void Senal::dormir(std::uint32_t visto) { valor_.wait(visto, std::memory_order_seq_cst); }

void Senal::despertar(bool todos) {
  if (todos) valor_.notify_all();
  else valor_.notify_one();
}

}  // namespace comun
