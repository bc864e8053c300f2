#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "comun/senal.h"

namespace comun {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// EINTR and EAGAIN (the value changed first) both mean: return and let the caller look again.
void Senal::dormir(std::uint32_t visto) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&valor_), FUTEX_WAIT_PRIVATE, visto, nullptr, nullptr, 0);
}

void Senal::despertar(bool todos) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&valor_), FUTEX_WAKE_PRIVATE, todos ? INT_MAX : 1, nullptr,
            nullptr, 0);
}

}  // namespace comun
