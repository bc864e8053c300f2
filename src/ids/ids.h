// Random 64-bit values and version-4 UUID texts: the TrackUID of every stream header and the
// identifier of every gap.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace ids {

// Process-wide call counter hashed into every value, so two calls never hash the same input.
extern std::atomic<std::uint64_t> CONTADOR;

// SipHash-1-3 of (CONTADOR++, nanoseconds since the epoch as 128 bits), keyed per thread with two
// words from the system's random source; the first key word advances by 1 after every call.
std::uint64_t aleatorio();

// 36 characters, "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx" with N one of 8, 9, a, b.
std::string uuid();

}  // namespace ids
