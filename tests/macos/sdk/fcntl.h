// Stand-in: Darwin's full sync, on top of the system's header. Linux knows no such command and
// answers EINVAL, which is what a volume that refuses the full sync answers too.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#include_next <fcntl.h>

#define F_FULLFSYNC 51
