// Stand-in: the Objective-C runtime calls the program makes.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

extern "C" {

typedef struct objc_object* id;
typedef struct objc_class* Class;
typedef struct objc_selector* SEL;
// BOOL is bool on Apple silicon and signed char on Intel Macs.
#if defined(__x86_64__) || defined(__i386__)
typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#else
typedef bool BOOL;
#define YES true
#define NO false
#endif

Class objc_getClass(const char* name);
SEL sel_registerName(const char* str);

}  // extern "C"
