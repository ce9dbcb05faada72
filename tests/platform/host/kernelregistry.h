// Kernel-side registry calls for the tests, in a file of their own so that
// the kernel headers and <windows.h> never meet.
#pragma once

#include <stdint.h>

#include <string>

namespace kreg {

// Each runs on a system thread of the machine and answers the NTSTATUS.
int32_t SetDword(const std::u16string& keyPath, const std::u16string& name, uint32_t value);
// Reads with KeyValuePartialInformation: first with a buffer of probeLength,
// then with the size the first answer asked for.
int32_t QueryDword(const std::u16string& keyPath, const std::u16string& name, uint32_t probeLength,
                   int32_t* probeStatus, uint32_t* value);
int32_t OpenMissing(const std::u16string& keyPath);

}  // namespace kreg
