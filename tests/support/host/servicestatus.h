// A service's state: waited for through the service manager's notification,
// asked for, and changed; the service program run with a switch.
#pragma once

#include <windows.h>

namespace qtr5test {

// The status once the service is in one of the states of the mask
// (SERVICE_NOTIFY_*), or a zeroed one when that did not come in timeoutMs.
// The notification is left to a late answer when it times out.
inline SERVICE_STATUS_PROCESS WaitForServiceState(SC_HANDLE service, DWORD notifyMask, DWORD timeoutMs) {
    auto* notify = new SERVICE_NOTIFYW{};
    notify->dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    notify->pfnNotifyCallback = [](PVOID) {};
    if (NotifyServiceStatusChangeW(service, notifyMask, notify) != ERROR_SUCCESS) {
        delete notify;
        return SERVICE_STATUS_PROCESS{};
    }
    if (SleepEx(timeoutMs, TRUE) != WAIT_IO_COMPLETION) return SERVICE_STATUS_PROCESS{};
    SERVICE_STATUS_PROCESS status = notify->ServiceStatus;
    delete notify;
    return status;
}

// The service's state now; 0 when it is not installed.
DWORD ServiceState(LPCWSTR name);

// Asks the manager to start or stop the service; true once it runs or has
// stopped.
bool SetServiceRunning(LPCWSTR name, bool running);

// Installs the service from its program and starts it; true once it runs.
bool InstallAndStartService(const char* program, LPCWSTR name);

}  // namespace qtr5test
