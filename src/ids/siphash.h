// SipHash, written once with its round counts as parameters: SipHash-1-3 keys the random values
// of `ids`, SipHash-2-4 is the published reference the implementation is checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ids {

// Hash of `datos` under the 128-bit key (k0, k1), with `c` compression and `d` finalisation rounds.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> datos);

}  // namespace ids
