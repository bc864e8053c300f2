// Stand-in: objc_msgSend is called through a cast to the method's own prototype.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#include <objc/runtime.h>

extern "C" void objc_msgSend(void);
