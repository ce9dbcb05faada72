// A test driver that stands in for a unit whose answers a test chooses: one
// root device of the given hardware IDs and description with audio
// interfaces of the given reference strings; every control request on any of
// its files gets the status and bytes set for its code. Kept free of the
// kernel headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct _DRIVER_OBJECT;
struct _UNICODE_STRING;

namespace answer {

struct DeviceSpec {
    std::u16string instanceId = u"ROOT\\MEDIA\\0001";
    std::vector<std::u16string> hardwareIds;
    std::u16string description = u"Answering unit";
    std::vector<std::u16string> references = {u"wave_48000"};
};

// The device the next DriverEntry creates.
void SetDevice(const DeviceSpec& spec);

struct Answer {
    int32_t status = 0;          // an NTSTATUS
    std::vector<uint8_t> bytes;  // copied up to the output length
};
// What requests of the control code get from now on; unset codes get
// STATUS_NOT_SUPPORTED.
void SetAnswer(uint32_t code, const Answer& answer);
Answer ULongAnswer(uint32_t value);
Answer TextAnswer(const std::u16string& text);

int32_t DriverEntry(struct _DRIVER_OBJECT* driver, struct _UNICODE_STRING* registryPath);

}  // namespace answer
