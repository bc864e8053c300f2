// Stand-in: the one libproc record the program reads.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#define PROC_PIDTBSDINFO 3
#define PROC_PIDT_SHORTBSDINFO 13
#define PROC_PIDPATHINFO_MAXSIZE 4096
#define MAXCOMLEN 16

struct proc_bsdinfo {
  std::uint32_t pbi_flags;
  std::uint32_t pbi_status;
  std::uint32_t pbi_xstatus;
  std::uint32_t pbi_pid;
  std::uint32_t pbi_ppid;
  uid_t pbi_uid;
  gid_t pbi_gid;
  uid_t pbi_ruid;
  gid_t pbi_rgid;
  uid_t pbi_svuid;
  gid_t pbi_svgid;
  std::uint32_t rfu_1;
  char pbi_comm[MAXCOMLEN];
  char pbi_name[2 * MAXCOMLEN];
  std::uint32_t pbi_nfiles;
  std::uint32_t pbi_pgid;
  std::uint32_t pbi_pjobc;
  std::uint32_t e_tdev;
  std::uint32_t e_tpgid;
  std::int32_t pbi_nice;
  std::uint64_t pbi_start_tvsec;
  std::uint64_t pbi_start_tvusec;
};
static_assert(sizeof(proc_bsdinfo) == 136 && offsetof(proc_bsdinfo, pbi_ppid) == 16);

// The short form, which the system gives for any process, another user's too.
struct proc_bsdshortinfo {
  std::uint32_t pbsi_pid;
  std::uint32_t pbsi_ppid;
  std::uint32_t pbsi_pgid;
  std::uint32_t pbsi_status;
  char pbsi_comm[MAXCOMLEN];
  std::uint32_t pbsi_flags;
  uid_t pbsi_uid;
  gid_t pbsi_gid;
  uid_t pbsi_ruid;
  gid_t pbsi_rgid;
  uid_t pbsi_svuid;
  gid_t pbsi_svgid;
  std::uint32_t pbsi_rfu;
};
static_assert(sizeof(proc_bsdshortinfo) == 64 && offsetof(proc_bsdshortinfo, pbsi_ppid) == 4);
