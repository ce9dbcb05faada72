// The machine's side of device installation: what an INF would give an
// installer's driver lists (the candidate driver nodes of an element or of a
// set), and failures injected into the driver-list calls.
#pragma once

#ifdef QTR5_PACKAGE_CODE
#error "package code must not include the simulated machine's headers (simkm/, simum/, sim/)"
#endif

#include <windows.h>
#include <setupapi.h>

#include <string>

namespace simum {

struct DriverNodeSpec {
    std::string description;
    std::string mfgName;
    std::string providerName;
    FILETIME date{};
    DWORDLONG version = 0;
    DWORD rank = 0;
    DWORD flags = 0;
};

// Appends a node to the element's driver list of the type, or to the set's own
// list when element is NULL. FALSE with ERROR_INVALID_PARAMETER for another
// type or a text of LINE_LEN characters or more; the set and element errors
// are SetupAPI's.
BOOL AddDriverNode(HDEVINFO set, PSP_DEVINFO_DATA element, DWORD driverType, const DriverNodeSpec& node);

enum class SetupCall { EnumDriverInfo, GetDeviceInstallParams, GetDriverInstallParams, SetDriverInstallParams };

// The nth call (1-based, counted from now) of the function fails with the
// error and changes nothing; several points may be armed at once.
void FailSetupCall(SetupCall call, unsigned nth, DWORD error);
void ClearSetupFaults();

}  // namespace simum
