// Stand-in: the system power messages the program handles.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#define kIOMessageCanSystemSleep 0xE0000270u
#define kIOMessageSystemWillSleep 0xE0000280u
#define kIOMessageSystemHasPoweredOn 0xE0000300u
