// The service control manager's calls and a service program's control
// dispatcher. The dispatcher runs on the thread that calls
// StartServiceCtrlDispatcher: it starts the service's main function on a
// thread of its own, runs the control handler for every control the host
// brings, and returns once the service has reported SERVICE_STOPPED.
#include "client.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qtr5um;

namespace {

uint64_t Wire(SC_HANDLE h) { return (uint64_t)(ULONG_PTR)h; }

// A request that answers a handle of the manager or of a service.
template <class Request>
SC_HANDLE OpenCall(const Request& request) {
    wire::Handle reply;
    return Invoke(request, &reply) ? (SC_HANDLE)(ULONG_PTR)reply.handle : NULL;
}

void ReadStatus(const wire::ServiceStatus& from, SERVICE_STATUS_PROCESS* status) {
    status->dwServiceType = from.type;
    status->dwCurrentState = from.state;
    status->dwControlsAccepted = from.accepted;
    status->dwWin32ExitCode = from.win32Exit;
    status->dwServiceSpecificExitCode = from.serviceExit;
    status->dwCheckPoint = from.checkPoint;
    status->dwWaitHint = from.waitHint;
    status->dwProcessId = from.processId;
    status->dwServiceFlags = 0;
}

void CopyStatus(const SERVICE_STATUS_PROCESS& from, LPSERVICE_STATUS to) {
    to->dwServiceType = from.dwServiceType;
    to->dwCurrentState = from.dwCurrentState;
    to->dwControlsAccepted = from.dwControlsAccepted;
    to->dwWin32ExitCode = from.dwWin32ExitCode;
    to->dwServiceSpecificExitCode = from.dwServiceSpecificExitCode;
    to->dwCheckPoint = from.dwCheckPoint;
    to->dwWaitHint = from.dwWaitHint;
}

// The handler the service registered (one service per process).
struct Registration {
    std::mutex lock;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    std::u16string name;
};
Registration& Registered() {
    static auto* r = new Registration;
    return *r;
}
// The status handle the dispatcher hands out: a token, not a host handle.
const SERVICE_STATUS_HANDLE kStatusHandle = (SERVICE_STATUS_HANDLE)(ULONG_PTR)0x5C5C;

struct MainStart {
    LPSERVICE_MAIN_FUNCTIONW main;
    std::vector<std::u16string> arguments;
};

DWORD WINAPI RunServiceMain(LPVOID parameter) {
    auto* start = static_cast<MainStart*>(parameter);
    std::vector<LPWSTR> argv;
    for (auto& a : start->arguments) argv.push_back(a.data());
    start->main(static_cast<DWORD>(argv.size()), argv.data());
    delete start;
    return 0;
}

DWORD RunHandler(DWORD control) {
    LPHANDLER_FUNCTION_EX handler;
    LPVOID context;
    {
        Registration& r = Registered();
        std::lock_guard<std::mutex> g(r.lock);
        handler = r.handler;
        context = r.context;
    }
    if (!handler) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    return handler(control, 0, NULL, context);
}

// A status-change notification waiting for its service. Closing the handle
// cancels it: from then on neither the waiting thread nor a queued callback
// touches the caller's buffer, which may be gone.
struct PendingNotify {
    std::mutex lock;
    bool cancelled = false;
};

std::mutex& PendingLock() {
    static std::mutex lock;
    return lock;
}

std::multimap<SC_HANDLE, std::shared_ptr<PendingNotify>>& Pending() {
    static std::multimap<SC_HANDLE, std::shared_ptr<PendingNotify>> pending;
    return pending;
}

std::shared_ptr<PendingNotify> AddPending(SC_HANDLE service) {
    auto notify = std::make_shared<PendingNotify>();
    std::lock_guard<std::mutex> guard(PendingLock());
    Pending().emplace(service, notify);
    return notify;
}

void RemovePending(SC_HANDLE service, const std::shared_ptr<PendingNotify>& notify) {
    std::lock_guard<std::mutex> guard(PendingLock());
    auto [first, last] = Pending().equal_range(service);
    for (auto it = first; it != last; ++it) {
        if (it->second == notify) {
            Pending().erase(it);
            return;
        }
    }
}

void CancelPending(SC_HANDLE service) {
    std::vector<std::shared_ptr<PendingNotify>> cancelled;
    {
        std::lock_guard<std::mutex> guard(PendingLock());
        auto [first, last] = Pending().equal_range(service);
        for (auto it = first; it != last; ++it) cancelled.push_back(it->second);
        Pending().erase(first, last);
    }
    for (auto& notify : cancelled) {
        std::lock_guard<std::mutex> guard(notify->lock);
        notify->cancelled = true;
    }
}

}  // namespace

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR, DWORD dwDesiredAccess) {
    if (lpMachineName && *lpMachineName) {
        SetLastError(ERROR_ACCESS_DENIED);  // no other machines
        return NULL;
    }
    return OpenCall(wire::ScmOpen{dwDesiredAccess});
}

SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                                LPCWSTR lpBinaryPathName, LPCWSTR, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                                LPCWSTR lpServiceStartName, LPCWSTR) {
    if (lpdwTagId || !lpServiceName || !lpBinaryPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    // The dependencies are a double-NUL-terminated list.
    std::u16string dependencies;
    for (LPCWSTR at = lpDependencies; at && *at; at += wcslen(at) + 1) {
        dependencies += at;
        dependencies.push_back(u'\0');
    }
    if (!dependencies.empty()) dependencies.pop_back();
    return OpenCall(wire::ScmCreate{Wire(hSCManager), Text(lpServiceName), Text(lpDisplayName), dwDesiredAccess,
                                    dwServiceType, dwStartType, dwErrorControl, Text(lpBinaryPathName),
                                    std::move(dependencies), Text(lpServiceStartName)});
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
    return OpenCall(wire::ScmOpenService{Wire(hSCManager), Text(lpServiceName), dwDesiredAccess});
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
    CancelPending(hSCObject);
    return CloseHandle((HANDLE)hSCObject);
}

BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
    std::vector<std::u16string> arguments;
    for (DWORD i = 0; lpServiceArgVectors && i < dwNumServiceArgs; ++i)
        arguments.push_back(Text(lpServiceArgVectors[i]));
    return Invoke(wire::ScmStart{Wire(hService), std::move(arguments)});
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The reply carries the status with an error too.
    wire::ServiceStatus reply{};
    DWORD error = 0;
    if (!Call(wire::ScmControl{Wire(hService), dwControl}, &reply, &error)) {
        SetLastError(error);
        return FALSE;
    }
    SERVICE_STATUS_PROCESS status;
    ReadStatus(reply, &status);
    CopyStatus(status, lpServiceStatus);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

BOOL WINAPI DeleteService(SC_HANDLE hService) { return Invoke(wire::ScmDelete{Wire(hService)}); }

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                 LPDWORD pcbBytesNeeded) {
    if (InfoLevel != SC_STATUS_PROCESS_INFO || !pcbBytesNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    wire::ServiceStatus reply;
    if (!Invoke(wire::ScmQuery{Wire(hService)}, &reply)) return FALSE;
    SERVICE_STATUS_PROCESS status;
    ReadStatus(reply, &status);
    memcpy(lpBuffer, &status, sizeof status);
    return TRUE;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    SERVICE_STATUS_PROCESS status;
    DWORD needed = 0;
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                              &needed))
        return FALSE;
    CopyStatus(status, lpServiceStatus);
    return TRUE;
}

DWORD WINAPI NotifyServiceStatusChangeW(SC_HANDLE hService, DWORD dwNotifyMask, PSERVICE_NOTIFYW pNotifyBuffer) {
    if (!pNotifyBuffer || pNotifyBuffer->dwVersion != SERVICE_NOTIFY_STATUS_CHANGE || !pNotifyBuffer->pfnNotifyCallback)
        return ERROR_INVALID_PARAMETER;
    DWORD threadId = GetCurrentThreadId();
    std::shared_ptr<PendingNotify> notify = AddPending(hService);
    // A thread of the process waits in the host; the callback then runs as an
    // APC of the caller, which an alertable wait of the caller delivers.
    std::thread([=] {
        wire::ServiceStatus reply{};
        DWORD error = 0;
        bool reached = Call(wire::ScmWaitStatus{Wire(hService), dwNotifyMask, 0}, &reply, &error);
        SERVICE_STATUS_PROCESS status = {};
        if (reached) ReadStatus(reply, &status);
        RemovePending(hService, notify);
        std::lock_guard<std::mutex> guard(notify->lock);
        if (notify->cancelled) return;
        pNotifyBuffer->dwNotificationStatus = reached ? error : ERROR_NOT_READY;
        pNotifyBuffer->ServiceStatus = status;
        pNotifyBuffer->dwNotificationTriggered = status.dwCurrentState ? 1u << (status.dwCurrentState - 1) : 0;
        auto callback = pNotifyBuffer->pfnNotifyCallback;
        Apc apc{[callback, pNotifyBuffer, notify] {
            // Closed after the callback was queued: the buffer is not ours any more.
            std::unique_lock<std::mutex> pending(notify->lock);
            if (notify->cancelled) return;
            pending.unlock();
            callback(pNotifyBuffer);
        }};
        if (QueueApcTo(threadId, std::move(apc))) CallForError(wire::AlertThread{threadId});
    }).detach();
    return ERROR_SUCCESS;
}

BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
    if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceName || !lpServiceStartTable[0].lpServiceProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!Invoke(wire::ScmDispatcher{Text(lpServiceStartTable[0].lpServiceName)})) {
        if (GetLastError() == ERROR_NOT_READY) SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    {
        Registration& r = Registered();
        std::lock_guard<std::mutex> g(r.lock);
        r.name = lpServiceStartTable[0].lpServiceName;
    }
    for (;;) {
        wire::ScmNext::Reply next;
        if (!Invoke(wire::ScmNext{}, &next)) return FALSE;
        if (next.kind == 1) {
            auto* start = new MainStart{lpServiceStartTable[0].lpServiceProc, std::move(next.arguments)};
            HANDLE thread = CreateThread(NULL, 0, RunServiceMain, start, 0, NULL);
            if (thread) CloseHandle(thread);
        } else if (next.kind == 2) {
            Invoke(wire::ScmControlDone{RunHandler(next.control)});
        } else {
            return TRUE;
        }
    }
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                           LPVOID lpContext) {
    Registration& r = Registered();
    std::lock_guard<std::mutex> g(r.lock);
    if (!lpServiceName || !lpHandlerProc || r.name.empty() || _wcsicmp(lpServiceName, r.name.c_str()) != 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return NULL;
    }
    r.handler = lpHandlerProc;
    r.context = lpContext;
    return kStatusHandle;
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
    if (hServiceStatus != kStatusHandle || !lpServiceStatus) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return Invoke(wire::ScmSetStatus{lpServiceStatus->dwServiceType, lpServiceStatus->dwCurrentState,
                                     lpServiceStatus->dwControlsAccepted, lpServiceStatus->dwWin32ExitCode,
                                     lpServiceStatus->dwServiceSpecificExitCode, lpServiceStatus->dwCheckPoint,
                                     lpServiceStatus->dwWaitHint});
}
