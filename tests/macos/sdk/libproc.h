// Stand-in: libproc's process queries.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#include <sys/proc_info.h>
#include <sys/resource.h>

#include <cstdint>

extern "C" {
int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int buffersize);
int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffersize);
int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize);
int proc_pid_rusage(int pid, int flavor, rusage_info_t* buffer);
}
