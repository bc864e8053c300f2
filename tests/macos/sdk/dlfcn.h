// Stand-in: symbols looked up at run time. The simulated system answers for the ones it
// simulates (and can pretend to be an older macOS without them); others go to the real dlsym.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#include_next <dlfcn.h>

extern "C" void* simulado_dlsym(void* handle, const char* symbol);
#define dlsym simulado_dlsym
