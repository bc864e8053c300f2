/*
 * Computes SipHash over a four-word state: the input enters as little-endian 64-bit words, each
 * mixed by `c` rounds, and `d` more rounds follow before the four words are folded into one.
 */
#include "ids/siphash.h"

#include <bit>

namespace ids {
namespace {

struct Estado {
  std::uint64_t v0, v1, v2, v3;

  void ronda() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
  void comprimir(int c, std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) ronda();
    v0 ^= m;
  }
};

// Assembles the word byte by byte, so alignment and the host's byte order do not matter. `n` must
// be at most 8; 0 gives 0.
std::uint64_t le64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x |= std::uint64_t{p[i]} << (8 * i);
  return x;
}

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> datos) {
  Estado s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
           k1 ^ 0x7465646279746573ULL};
  // For 24 bytes this is 24, so the last word holds only the length, 24 << 56.
  const std::size_t completos = datos.size() / 8 * 8;
  for (std::size_t i = 0; i < completos; i += 8) s.comprimir(c, le64(datos.data() + i, 8));
  // Last word: the remaining bytes, with the length's low byte on top.
  const std::uint64_t ultimo =
      le64(datos.data() + completos, datos.size() - completos) | (std::uint64_t{datos.size() & 0xff} << 56);
  s.comprimir(c, ultimo);
  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) s.ronda();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace ids
