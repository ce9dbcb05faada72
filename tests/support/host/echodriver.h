// A small test driver for the host: one root device with a device interface
// that echoes what is written to it, pends reads until data arrives, and
// keeps a METHOD_OUT_DIRECT buffer mapped while its request pends.
#pragma once

#include <stdint.h>

#include <string>

struct _DRIVER_OBJECT;
struct _UNICODE_STRING;

namespace echo {

// {5B3C1E9A-4F21-4C7D-9A63-2E8D0F6B7A11}
inline constexpr uint32_t kGuidData1 = 0x5B3C1E9A;
#define ECHO_INTERFACE_GUID_INIT                                                       \
    {                                                                                  \
        0x5B3C1E9A, 0x4F21, 0x4C7D, { 0x9A, 0x63, 0x2E, 0x8D, 0x0F, 0x6B, 0x7A, 0x11 } \
    }
inline constexpr const char16_t* kInstanceId = u"ROOT\\QTR5ECHO\\0000";
inline constexpr const char16_t* kHardwareId = u"ROOT\\QTR5ECHO";
inline constexpr const char16_t* kDescription = u"QTR5 echo test device";

// Control codes (FILE_DEVICE_UNKNOWN, FILE_ANY_ACCESS).
inline constexpr uint32_t kIoctlEcho = 0x00222000;        // buffered: output = input
inline constexpr uint32_t kIoctlPend = 0x00222004;        // buffered: pends until cancelled
inline constexpr uint32_t kIoctlMapCounter = 0x0022200A;  // out-direct, 4 bytes: pends, the counter stays mapped
inline constexpr uint32_t kIoctlTick = 0x0022200C;        // buffered: adds one to the mapped counter
inline constexpr uint32_t kIoctlNeither = 0x0022200F;     // neither: output = input
// buffered, a ULONG: nonzero makes each read take the data, so that the next
// read pends until the next write (as a capture stream's reads do); 0 (the
// mode at start) keeps the last write for every read.
inline constexpr uint32_t kIoctlConsumeOnRead = 0x00222010;

// The device property and the hardware-key value the driver sets at start.
#define ECHO_PROPERTY_FMTID_INIT                                                       \
    {                                                                                  \
        0xBAD5F1A3, 0x8E85, 0x4F75, { 0x84, 0x82, 0x6D, 0x75, 0xF9, 0x73, 0xDF, 0x12 } \
    }
inline constexpr uint32_t kPropertyId = 3;
inline constexpr uint32_t kPropertyValue = 38;
inline constexpr uint32_t kPublicSampleRate = 44100;

int32_t DriverEntry(struct _DRIVER_OBJECT* driver, struct _UNICODE_STRING* registryPath);
// Enables or disables the device interface (on a system thread); answers the status.
int32_t SetInterfaceEnabled(bool enabled);

struct Counters {
    unsigned creates, cleanups, closes, cancels;
    std::u16string lastFileName;
};
Counters Snapshot();
// Waits (with a generous bound) until closes reaches n; false on time-out.
bool WaitForCloses(unsigned n);

}  // namespace echo
