// Stand-in: Darwin's per-socket SIGPIPE switch, on top of the system's header. Only compiled here:
// this system refuses the option.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#include_next <sys/socket.h>

#define SO_NOSIGPIPE 0x1022
