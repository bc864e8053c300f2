// Stand-in: the two tick counters of the kernel. Both count in the units of the timebase; the
// absolute one stops while the machine sleeps, the continuous one does not.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#include <cstdint>

extern "C" {

typedef int kern_return_t;
struct mach_timebase_info {
  std::uint32_t numer;
  std::uint32_t denom;
};
typedef struct mach_timebase_info* mach_timebase_info_t;
typedef struct mach_timebase_info mach_timebase_info_data_t;

kern_return_t mach_timebase_info(mach_timebase_info_t info);
std::uint64_t mach_absolute_time(void);
std::uint64_t mach_continuous_time(void);

}  // extern "C"
