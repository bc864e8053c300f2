// Stand-in: Darwin's spawn extensions, on top of the system's header. Only compiled here.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#include_next <spawn.h>

#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
extern "C" int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t* acciones, int fd);
