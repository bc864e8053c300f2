// Stand-in: Darwin's per-process resource-usage record, on top of the system's header.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#include_next <sys/resource.h>

#include <cstdint>

typedef void* rusage_info_t;
#define RUSAGE_INFO_V0 0

struct rusage_info_v0 {
  std::uint8_t ri_uuid[16];
  std::uint64_t ri_user_time;
  std::uint64_t ri_system_time;
  std::uint64_t ri_pkg_idle_wkups;
  std::uint64_t ri_interrupt_wkups;
  std::uint64_t ri_pageins;
  std::uint64_t ri_wired_size;
  std::uint64_t ri_resident_size;
  std::uint64_t ri_phys_footprint;
  std::uint64_t ri_proc_start_abstime;
  std::uint64_t ri_proc_exit_abstime;
};
static_assert(sizeof(rusage_info_v0) == 96);
