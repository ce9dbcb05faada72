// The machine's side of the device data SetupAPI reads: registry properties
// replaced by bytes the registry's own rules would not let through (a
// multi-string without its final NUL, say), for tests of readers that take
// such data as outside input.
#pragma once

#ifdef QTR5_PACKAGE_CODE
#error "package code must not include the simulated machine's headers (simkm/, simum/, sim/)"
#endif

#include <windows.h>

#include <string>
#include <vector>

namespace simum {

// From now on the property (an SPDRP_* code) of the instance reads as these
// bytes of this registry type.
void OverrideRegistryProperty(const std::u16string& instanceId, DWORD property, DWORD type,
                              const std::vector<BYTE>& bytes);
void ClearRegistryPropertyOverrides();

}  // namespace simum
