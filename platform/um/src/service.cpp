// The service control manager's calls and a service program's control
// dispatcher. The dispatcher runs on the thread that calls
// StartServiceCtrlDispatcher: it starts the service's main function on a
// thread of its own, runs the control handler for every control the host
// brings, and returns once the service has reported SERVICE_STOPPED.
#include "client.h"

#include <mutex>
#include <string>
#include <thread>

using namespace qtr5um;

namespace {

SC_HANDLE HandleFrom(const std::vector<uint8_t>& reply) { return (SC_HANDLE)(ULONG_PTR)ReplyReader(reply).U64(); }
uint64_t Wire(SC_HANDLE h) { return (uint64_t)(ULONG_PTR)h; }

void ReadStatus(Reader& r, SERVICE_STATUS_PROCESS* status) {
    status->dwServiceType = r.U32();
    status->dwCurrentState = r.U32();
    status->dwControlsAccepted = r.U32();
    status->dwWin32ExitCode = r.U32();
    status->dwServiceSpecificExitCode = r.U32();
    status->dwCheckPoint = r.U32();
    status->dwWaitHint = r.U32();
    status->dwProcessId = r.U32();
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

}  // namespace

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR, DWORD dwDesiredAccess) {
    if (lpMachineName && *lpMachineName) {
        SetLastError(ERROR_ACCESS_DENIED);  // no other machines
        return NULL;
    }
    Writer w = Request(Op::ScmOpen);
    w.U32(dwDesiredAccess);
    std::vector<uint8_t> reply;
    return Invoke(w, &reply) ? HandleFrom(reply) : NULL;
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
    Writer w = Request(Op::ScmCreate);
    w.U64(Wire(hSCManager));
    w.Str(lpServiceName);
    w.Str(lpDisplayName);
    w.U32(dwDesiredAccess);
    w.U32(dwServiceType);
    w.U32(dwStartType);
    w.U32(dwErrorControl);
    w.Str(lpBinaryPathName);
    w.Str(dependencies);
    w.Str(lpServiceStartName);
    std::vector<uint8_t> reply;
    return Invoke(w, &reply) ? HandleFrom(reply) : NULL;
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
    Writer w = Request(Op::ScmOpenService);
    w.U64(Wire(hSCManager));
    w.Str(lpServiceName);
    w.U32(dwDesiredAccess);
    std::vector<uint8_t> reply;
    return Invoke(w, &reply) ? HandleFrom(reply) : NULL;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) { return CloseHandle((HANDLE)hSCObject); }

BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
    Writer w = Request(Op::ScmStart);
    w.U64(Wire(hService));
    w.U32(lpServiceArgVectors ? dwNumServiceArgs : 0);
    for (DWORD i = 0; lpServiceArgVectors && i < dwNumServiceArgs; ++i) w.Str(lpServiceArgVectors[i]);
    std::vector<uint8_t> reply;
    return Invoke(w, &reply);
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Writer w = Request(Op::ScmControl);
    w.U64(Wire(hService));
    w.U32(dwControl);
    std::vector<uint8_t> reply;
    BOOL ok = Invoke(w, &reply);
    DWORD error = GetLastError();
    if (reply.size() >= 4 + 32) {
        Reader r = ReplyReader(reply);
        SERVICE_STATUS_PROCESS status;
        ReadStatus(r, &status);
        CopyStatus(status, lpServiceStatus);
    }
    SetLastError(error);
    return ok;
}

BOOL WINAPI DeleteService(SC_HANDLE hService) {
    Writer w = Request(Op::ScmDelete);
    w.U64(Wire(hService));
    std::vector<uint8_t> reply;
    return Invoke(w, &reply);
}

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
    Writer w = Request(Op::ScmQuery);
    w.U64(Wire(hService));
    std::vector<uint8_t> reply;
    if (!Invoke(w, &reply)) return FALSE;
    Reader r = ReplyReader(reply);
    SERVICE_STATUS_PROCESS status;
    ReadStatus(r, &status);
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
    // A thread of the process waits in the host; the callback then runs as an
    // APC of the caller, which an alertable wait of the caller delivers.
    std::thread([=] {
        Writer w = Request(Op::ScmWaitStatus);
        w.U64(Wire(hService));
        w.U32(dwNotifyMask);
        w.U64(0);
        std::vector<uint8_t> reply;
        DWORD error = 0;
        bool reached = Call(w, &reply, &error);
        SERVICE_STATUS_PROCESS status = {};
        if (reached && reply.size() >= 4 + 32) {
            Reader r = ReplyReader(reply);
            ReadStatus(r, &status);
        }
        pNotifyBuffer->dwNotificationStatus = reached ? error : ERROR_NOT_READY;
        pNotifyBuffer->ServiceStatus = status;
        pNotifyBuffer->dwNotificationTriggered = status.dwCurrentState ? 1u << (status.dwCurrentState - 1) : 0;
        auto callback = pNotifyBuffer->pfnNotifyCallback;
        if (QueueApcTo(threadId, Apc{[callback, pNotifyBuffer] { callback(pNotifyBuffer); }})) {
            Writer alert = Request(Op::AlertThread);
            alert.U32(threadId);
            std::vector<uint8_t> ignored;
            DWORD alertError;
            Call(alert, &ignored, &alertError);
        }
    }).detach();
    return ERROR_SUCCESS;
}

BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
    if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceName || !lpServiceStartTable[0].lpServiceProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Writer hello = Request(Op::ScmDispatcher);
    hello.Str(lpServiceStartTable[0].lpServiceName);
    std::vector<uint8_t> reply;
    if (!Invoke(hello, &reply)) {
        if (GetLastError() == ERROR_NOT_READY) SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    {
        Registration& r = Registered();
        std::lock_guard<std::mutex> g(r.lock);
        r.name = lpServiceStartTable[0].lpServiceName;
    }
    for (;;) {
        Writer next = Request(Op::ScmNext);
        if (!Invoke(next, &reply)) return FALSE;
        Reader r = ReplyReader(reply);
        uint32_t kind = r.U32();
        uint32_t control = r.U32();
        uint32_t count = r.U32();
        if (kind == 1) {
            auto* start = new MainStart{lpServiceStartTable[0].lpServiceProc, {}};
            for (uint32_t i = 0; i < count; ++i) start->arguments.push_back(r.Str());
            HANDLE thread = CreateThread(NULL, 0, RunServiceMain, start, 0, NULL);
            if (thread) CloseHandle(thread);
        } else if (kind == 2) {
            Writer done = Request(Op::ScmControlDone);
            done.U32(RunHandler(control));
            std::vector<uint8_t> ignored;
            Invoke(done, &ignored);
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
    Writer w = Request(Op::ScmSetStatus);
    w.U32(lpServiceStatus->dwServiceType);
    w.U32(lpServiceStatus->dwCurrentState);
    w.U32(lpServiceStatus->dwControlsAccepted);
    w.U32(lpServiceStatus->dwWin32ExitCode);
    w.U32(lpServiceStatus->dwServiceSpecificExitCode);
    w.U32(lpServiceStatus->dwCheckPoint);
    w.U32(lpServiceStatus->dwWaitHint);
    std::vector<uint8_t> reply;
    return Invoke(w, &reply);
}
