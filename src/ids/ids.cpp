/*
 * Builds random values by hashing a shared call counter and the clock under keys that belong to
 * the calling thread, and formats two such values as a UUID. The atomic counter is the only state
 * the threads share, so no lock is needed.
 */
#include "ids/ids.h"

#include <array>
#include <chrono>
#include <cstring>
#include <span>

#include "ids/aleatorio_del_sistema.h"
#include "ids/siphash.h"

namespace ids {

std::atomic<std::uint64_t> CONTADOR{0};

namespace {

struct Claves {
  std::uint64_t k0 = aleatorio_del_sistema();
  std::uint64_t k1 = aleatorio_del_sistema();
};

// The clock's nanoseconds fit in 64 bits; they are hashed as a 128-bit number whose upper half is 0.
std::uint64_t nanos_desde_epoca() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

std::uint64_t aleatorio() {
  // Seeded on a thread's first call with two requests to the system; its later calls make none.
  thread_local Claves claves;
  std::array<std::uint8_t, 24> entrada{};
  const std::uint64_t n = CONTADOR.fetch_add(1);
  const std::uint64_t t = nanos_desde_epoca();
  for (int i = 0; i < 8; ++i) {
    entrada[i] = static_cast<std::uint8_t>(n >> (8 * i));
    entrada[8 + i] = static_cast<std::uint8_t>(t >> (8 * i));  // bytes 16..23 stay 0
  }
  const std::uint64_t h = siphash(1, 3, claves.k0, claves.k1, entrada);
  claves.k0 += 1;
  return h;
}

std::string uuid() {
  std::array<std::uint8_t, 16> b{};
  const std::uint64_t a = aleatorio(), c = aleatorio();
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(a >> (8 * i));
    b[8 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  }
  // Version 4 goes in the high nibble and the variant, binary 10, in the top two bits: 0xff
  // becomes 0x4f here and 0xbf below.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0xf]);
  }
  return s;
}

}  // namespace ids
