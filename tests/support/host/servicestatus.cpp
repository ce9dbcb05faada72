/*
 * Queries and changes a service by name, with manager and service handles that are opened for one
 * call and closed before the state is judged. A start or stop request is followed by polling until
 * the wanted state shows, and an install starts the service only after its program has returned 0.
 */
#include "servicestatus.h"

#include "programs.h"
#include "waituntil.h"

#include <chrono>
#include <thread>

namespace qtr5test {

DWORD ServiceState(LPCWSTR name) {
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, name, SERVICE_QUERY_STATUS) : NULL;
    // Stays zeroed when a step below fails; the real states begin at 1, so 0 cannot be mistaken
    // for one.
    SERVICE_STATUS status = {};
    if (service) QueryServiceStatus(service, &status);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return status.dwCurrentState;
}

bool SetServiceRunning(LPCWSTR name, bool running) {
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, name, SERVICE_START | SERVICE_STOP) : NULL;
    SERVICE_STATUS status = {};
    // A refused request gives false at once, without the 30 seconds of polling.
    const bool sent =
        service && (running ? StartServiceW(service, 0, NULL) : ControlService(service, SERVICE_CONTROL_STOP, &status));
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    const DWORD wanted = running ? SERVICE_RUNNING : SERVICE_STOPPED;
    return sent && testwait::WaitUntil([&] { return ServiceState(name) == wanted; }, std::chrono::seconds(30),
                                       std::chrono::milliseconds(2));
}

bool InstallAndStartService(const char* program, LPCWSTR name) {
    return RunProgram({program, "-Service"}) == 0 && SetServiceRunning(name, true);
}

}  // namespace qtr5test
