// Stand-in: power notifications and power assertions.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>

extern "C" {

// Ports, services and connections are the same 32-bit integer, and zero (MACH_PORT_NULL) stands
// for none.
typedef std::uint32_t mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_connect_t;
typedef int IOReturn;
typedef struct IONotificationPort* IONotificationPortRef;
typedef void (*IOServiceInterestCallback)(void* refcon, io_service_t service, std::uint32_t messageType,
                                          void* messageArgument);
typedef std::uint32_t IOPMAssertionID;
typedef std::uint32_t IOPMAssertionLevel;

#define MACH_PORT_NULL 0u
#define kIOReturnSuccess 0
#define kIOPMAssertionLevelOn 255u

// The returned connection is what IOAllowPowerChange needs later. Callbacks arrive only once the
// port's source has been added to a run loop that is running.
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier);
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
// `notificationID` is the `messageArgument` of the callback being answered, cast to an integer.
IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID);
// The id written to `AssertionID` is the only handle for the release, so it must be kept while the
// assertion is held.
IOReturn IOPMAssertionCreateWithName(CFStringRef AssertionType, IOPMAssertionLevel AssertionLevel,
                                     CFStringRef AssertionName, IOPMAssertionID* AssertionID);
IOReturn IOPMAssertionRelease(IOPMAssertionID AssertionID);

}  // extern "C"
