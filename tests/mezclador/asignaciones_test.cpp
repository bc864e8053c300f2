// The program-wide operator new of the mixer's tests, counting every allocation. Kept alone in
// its file: GCC mistakes a replaced new/delete pair for a mismatch where it can inline them.
#include <atomic>
#include <cstdlib>
#include <new>

#include "asignaciones.h"

namespace {
std::atomic<std::size_t> g_asignaciones{0};
}

std::size_t mezclador::prueba::asignaciones() { return g_asignaciones.load(); }

void* operator new(std::size_t n) {
  g_asignaciones.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
