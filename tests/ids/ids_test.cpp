/*
 * Checks the keyed hash against fixed vectors and round counts, the layout and distinctness of
 * generated UUIDs, and that random values differ across calls and threads while a shared counter
 * advances.
 */
#include "ids/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "ids/siphash.h"

namespace ids {
namespace {

// The published SipHash-2-4 vectors: key 00..0f, message 00 01 02 ... of the given length.
TEST(SipHash, VectoresPublicados24) {
  // The sixteen key bytes are taken as two little-endian words, so bytes 00..07 become
  // 0x0706050403020100.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // Lengths 0 to 3 fit in the final padded block; 15 adds one full 8-byte block before 7 leftover
  // bytes.
  const std::pair<std::size_t, std::uint64_t> casos[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL}, {15, 0xa129ca6149be45e5ULL},
  };
  std::vector<std::uint8_t> m(64);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i);
  for (const auto& [largo, esperado] : casos) {
    EXPECT_EQ(siphash(2, 4, k0, k1, std::span(m).first(largo)), esperado) << "largo " << largo;
  }
}

TEST(SipHash, LasRondasCuentan) {
  const std::uint8_t m[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_NE(siphash(1, 3, 5, 6, m), siphash(2, 4, 5, 6, m));
}

TEST(Uuid, FormaDeVersion4) {
  std::set<std::string> vistos;
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid();
    // Fatal on purpose: the indexing below would run past a shorter string.
    ASSERT_EQ(u.size(), 36u) << u;
    for (std::size_t p = 0; p < 36; ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(u[p], '-') << u;
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(u[p]), std::string_view::npos) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    // The variant's top two bits are 10, which leaves only 8, 9, a or b as this digit.
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    vistos.insert(u);
  }
  EXPECT_EQ(vistos.size(), 200u);
}

TEST(Aleatorio, DistintoEntreLlamadasEHilos) {
  // Each thread writes only its own vector, and both are joined before the reads, so no lock is
  // needed.
  std::vector<std::uint64_t> a(2), b(2);
  std::thread h1([&] { a = {aleatorio(), aleatorio()}; });
  std::thread h2([&] { b = {aleatorio(), aleatorio()}; });
  h1.join();
  h2.join();
  const std::set<std::uint64_t> todos{a[0], a[1], b[0], b[1], aleatorio()};
  EXPECT_EQ(todos.size(), 5u);
  // An exact step of one can be expected only because both threads have already finished.
  const std::uint64_t antes = CONTADOR.load();
  aleatorio();
  EXPECT_EQ(CONTADOR.load(), antes + 1);
}

}  // namespace
}  // namespace ids
