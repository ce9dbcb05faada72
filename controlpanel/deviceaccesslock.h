// The control panel's hold of DeviceAccessMutex around an enumeration of the
// units or a rate query. The user-interface thread waits for it only briefly:
// a holder that does not let go (another user's process) makes the caller
// give up and try again later instead of freezing the window.
#pragma once

#include <windows.h>

// Longer than any hold of the service's (one rate change), short enough for
// the window to stay responsive.
#define DEVICE_ACCESS_WAIT_MS 2000

class DeviceAccessLock {
public:
    DeviceAccessLock() : mutex(NULL) {}
    ~DeviceAccessLock() { Release(); }
    DeviceAccessLock(const DeviceAccessLock&) = delete;
    DeviceAccessLock& operator=(const DeviceAccessLock&) = delete;

    // TRUE when held; FALSE when the mutex could not be made or stayed taken
    // for the whole wait (the error in GetLastError(): WAIT_TIMEOUT then).
    _Must_inspect_result_ BOOL Acquire(_In_ DWORD waitMs = DEVICE_ACCESS_WAIT_MS);
    VOID Release();

private:
    HANDLE mutex;
};
