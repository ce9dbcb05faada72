// DeviceAccessMutex as every user of it makes or opens it: the explicit DACL
// of servicepipe.h (never a NULL one) and only the rights each user needs, so
// that whoever comes first, the service or the control panel, the other still
// opens it.
#pragma once

#include <windows.h>

#include <sddl.h>

#include <namedobjects.h>
#include <servicepipe.h>

// The mutex, not owned; NULL with the error in GetLastError().
_Must_inspect_result_ inline HANDLE CreateDeviceAccessMutex() {
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(QTR5_DEVICE_ACCESS_MUTEX_SDDL, SDDL_REVISION_1,
                                                              &descriptor, NULL)) {
        return NULL;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, TRUE};
    HANDLE mutex = CreateMutexExW(&attributes, QTR5_DEVICE_ACCESS_MUTEX, 0, QTR5_DEVICE_ACCESS_MUTEX_RIGHTS);
    DWORD error = GetLastError();
    LocalFree(descriptor);
    SetLastError(error);
    return mutex;
}
