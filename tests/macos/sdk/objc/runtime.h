// Stand-in: the Objective-C runtime calls the program makes.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

extern "C" {

typedef struct objc_object* id;
typedef struct objc_class* Class;
typedef struct objc_selector* SEL;
typedef bool BOOL;  // arm64's BOOL
#define YES true
#define NO false

Class objc_getClass(const char* name);
SEL sel_registerName(const char* str);

}  // extern "C"
