// Stand-in: Darwin's name for the modification time, on top of the system's header.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#include_next <sys/stat.h>

#define st_mtimespec st_mtim
