// A service program for the service manager's tests. Its first argument says
// how it behaves:
//   serve    connects its dispatcher, runs until it is stopped, and stops with
//            the number of its service-main arguments as its own exit code;
//            the control kDieControl makes it end without a word; once its
//            dispatcher has returned, the program lingers until the event
//            kLeaveEvent is set, when a test made it
//   anything else: ends at once without connecting a dispatcher
#include <windows.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char16_t* kName = u"qtr5testservice";
constexpr DWORD kDieControl = 128;
constexpr const char16_t* kLeaveEvent = u"Global\\qtr5testservice-leave";
constexpr DWORD kLingerMs = 30000;

SERVICE_STATUS_HANDLE statusHandle;
SERVICE_STATUS status;
HANDLE stopEvent;

void Report(DWORD state) {
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == kDieControl) _exit(7);
    if (control == SERVICE_CONTROL_STOP) {
        Report(SERVICE_STOP_PENDING);
        SetEvent(stopEvent);
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

VOID WINAPI ServiceMain(DWORD argc, LPWSTR*) {
    statusHandle = RegisterServiceCtrlHandlerExW(kName, Handler, NULL);
    if (!statusHandle) return;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    stopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    Report(SERVICE_RUNNING);
    WaitForSingleObject(stopEvent, INFINITE);
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = argc;
    Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "serve") != 0) return 3;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kName), ServiceMain}, {NULL, NULL}};
    if (!StartServiceCtrlDispatcherW(table)) return 1;
    HANDLE leave = OpenEventW(SYNCHRONIZE, FALSE, kLeaveEvent);
    if (leave) WaitForSingleObject(leave, kLingerMs);
    return 0;
}
