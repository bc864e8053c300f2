#include <cstdlib>

#include "ids/aleatorio_del_sistema.h"

namespace ids {

// arc4random_buf draws from the kernel's random source and cannot fail.
std::uint64_t aleatorio_del_sistema() {
  std::uint64_t v = 0;
  ::arc4random_buf(&v, sizeof v);
  return v;
}

}  // namespace ids
