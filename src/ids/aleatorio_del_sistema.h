// One 64-bit value from the operating system's random source. Each platform provides its half.
#pragma once

#include <cstdint>

namespace ids {

// Aborts when the system has no random source to give: the keys must never be predictable.
std::uint64_t aleatorio_del_sistema();

}  // namespace ids
