// Stand-in: the libproc records the program reads.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#define PROC_PIDTBSDINFO 3
#define PROC_PIDT_SHORTBSDINFO 13
#define PROC_PIDPATHINFO_MAXSIZE 4096
#define MAXCOMLEN 16

// The full record. The query returns the number of bytes it filled, so a reader accepts the record
// only when that equals its whole size.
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
// 12 x 4 bytes, 16 + 32 of names, 6 x 4 and 2 x 8 make 136 with no padding.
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
// 4 x 4 + 16 + 8 x 4 = 64. The parent sits at another offset than in the full record, so the two
// cannot be read through each other.
static_assert(sizeof(proc_bsdshortinfo) == 64 && offsetof(proc_bsdshortinfo, pbsi_ppid) == 4);

// Open descriptors: the list (PROC_PIDLISTFDS through proc_pidinfo) and what a vnode descriptor
// refers to (PROC_PIDFDVNODEPATHINFO through proc_pidfdinfo).
#define PROC_PIDLISTFDS 1
// Flavors of proc_pidfdinfo are numbered apart from those of proc_pidinfo, and both apart from the
// descriptor types below.
#define PROC_PIDFDVNODEPATHINFO 2
#define PROX_FDTYPE_VNODE 1
#define PROX_FDTYPE_SOCKET 2
#define PROX_FDTYPE_PIPE 6
#define MAXPATHLEN 1024

// The list is an array of these, so its length is the returned bytes divided by 8: 80 bytes are 10
// descriptors. Only those of type PROX_FDTYPE_VNODE have a vnode to ask about.
struct proc_fdinfo {
  std::int32_t proc_fd;
  std::uint32_t proc_fdtype;
};
static_assert(sizeof(proc_fdinfo) == 8);

struct proc_fileinfo {
  std::uint32_t fi_openflags;
  std::uint32_t fi_status;
  off_t fi_offset;
  std::int32_t fi_type;
  std::uint32_t fi_guardflags;
};
static_assert(sizeof(proc_fileinfo) == 24);

// Device and inode together identify a file whatever its name, which is how a file renamed over
// another is told from the one it replaced.
struct vinfo_stat {
  std::uint32_t vst_dev;
  std::uint16_t vst_mode;
  std::uint16_t vst_nlink;
  std::uint64_t vst_ino;
  uid_t vst_uid;
  gid_t vst_gid;
  std::int64_t vst_atime;
  std::int64_t vst_atimensec;
  std::int64_t vst_mtime;
  std::int64_t vst_mtimensec;
  std::int64_t vst_ctime;
  std::int64_t vst_ctimensec;
  std::int64_t vst_birthtime;
  std::int64_t vst_birthtimensec;
  off_t vst_size;
  std::int64_t vst_blocks;
  std::int32_t vst_blksize;
  std::uint32_t vst_flags;
  std::uint32_t vst_gen;
  std::uint32_t vst_rdev;
  std::int64_t vst_qspare[2];
};
// The first three fields fill exactly 8 bytes, so the inode needs no padding before it.
static_assert(sizeof(vinfo_stat) == 136 && offsetof(vinfo_stat, vst_ino) == 8);

struct vnode_info {
  vinfo_stat vi_stat;
  int vi_type;
  int vi_pad;
  std::int32_t vi_fsid[2];  // fsid_t
};
static_assert(sizeof(vnode_info) == 152);

struct vnode_info_path {
  vnode_info vip_vi;
  char vip_path[MAXPATHLEN];
};

struct vnode_fdinfowithpath {
  proc_fileinfo pfi;
  vnode_info_path pvip;
};
// 24 + 152 + 1024 = 1200: file record, vnode record and path.
static_assert(sizeof(vnode_fdinfowithpath) == 1200);
