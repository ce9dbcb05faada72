// Waiting for a service's state through the service manager's notification.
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

}  // namespace qtr5test
