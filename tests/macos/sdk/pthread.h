// Stand-in: Darwin names only the calling thread.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#include_next <pthread.h>

inline int pthread_setname_np(const char* name) { return pthread_setname_np(pthread_self(), name); }
