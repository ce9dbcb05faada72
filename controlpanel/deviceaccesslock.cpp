#include "deviceaccesslock.h"

#include <deviceaccessmutex.h>

_Must_inspect_result_ BOOL DeviceAccessLock::Acquire(_In_ DWORD waitMs) {
    Release();
    HANDLE created = CreateDeviceAccessMutex();
    if (!created) return FALSE;
    // An abandoned mutex is ours now: its holder died, and what it guards
    // (the enumeration) holds no state of its own.
    DWORD waited = WaitForSingleObject(created, waitMs);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        DWORD error = waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError();
        CloseHandle(created);
        SetLastError(error);
        return FALSE;
    }
    mutex = created;
    return TRUE;
}

VOID DeviceAccessLock::Release() {
    if (!mutex) return;
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    mutex = NULL;
}
