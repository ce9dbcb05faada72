// Errors, handles, events, mutexes, semaphores and waits.
#include "client.h"
#include "pipe.h"
#include "security.h"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <thread>

using namespace qtr5um;

namespace {

// Pseudo handles of the current process and thread.
const HANDLE kCurrentProcess = (HANDLE)(LONG_PTR)-1;
const HANDLE kCurrentThread = (HANDLE)(LONG_PTR)-2;

HANDLE HandleFrom(const std::vector<uint8_t>& reply) { return (HANDLE)(ULONG_PTR)ReplyReader(reply).U64(); }

uint64_t Wire(HANDLE h) { return (uint64_t)(ULONG_PTR)h; }

// A create that may find the object existing: the handle comes with
// ERROR_ALREADY_EXISTS as the last error.
HANDLE CreateCall(Writer& w) {
    std::vector<uint8_t> reply;
    DWORD error = 0;
    Call(w, &reply, &error);
    Thread().lastError = error;
    if (error == 0 || error == ERROR_ALREADY_EXISTS) return HandleFrom(reply);
    return NULL;
}

// Opens an existing named object of the kind op opens.
HANDLE OpenNamed(Op op, DWORD access, LPCWSTR name) {
    Writer w = Request(op);
    w.U32(access);
    w.Str(name);
    std::vector<uint8_t> reply;
    return Invoke(w, &reply) ? HandleFrom(reply) : NULL;
}

BOOL Simple(Op op, HANDLE h) {
    Writer w = Request(op);
    w.U64(Wire(h));
    std::vector<uint8_t> reply;
    return Invoke(w, &reply);
}

struct Shadow {
    bool set;
    uint64_t generation;  // grows with every reset the host may make
};
std::mutex& ShadowLock() {
    static std::mutex m;
    return m;
}
std::unordered_map<HANDLE, Shadow>& Shadows() {
    static auto* m = new std::unordered_map<HANDLE, Shadow>;
    return *m;
}

// The answer of a wait that our own knowledge settles, or WAIT_TIMEOUT when
// the host must be asked. A wait for any needs every event before the first
// set one to be known (known unset), so the index is the host's.
DWORD KnownWait(DWORD count, const HANDLE* handles, BOOL all) {
    for (DWORD i = 0; i < count; ++i) {
        bool tracked = false;
        bool set = EventKnownSet(handles[i], &tracked);
        if (!tracked) return WAIT_TIMEOUT;
        if (!all && set) return WAIT_OBJECT_0 + i;
        if (all && !set) return WAIT_TIMEOUT;
    }
    return all ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

// The result of a wait the host answered. When objects were signalled, the
// I/O completions pushed by then are read first, so that the result of a
// request is written before its event is seen set.
DWORD AnswerOfWait(const std::vector<uint8_t>& reply) {
    Reader r = ReplyReader(reply);
    DWORD result = r.U32();
    uint64_t pushes = r.U64();
    if (result != WAIT_TIMEOUT && result != WAIT_IO_COMPLETION && result != WAIT_FAILED && !r.failed())
        AwaitPushes(pushes);
    return result;
}

DWORD WaitCall(DWORD count, const HANDLE* handles, BOOL all, DWORD ms, BOOL alertable) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (alertable && RunApcs() > 0) return WAIT_IO_COMPLETION;
    DWORD known = KnownWait(count, handles, all);
    if (known != WAIT_TIMEOUT) return known;
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    for (;;) {
        if (alertable && RunApcs() > 0) return WAIT_IO_COMPLETION;
        DWORD left = ms;
        if (ms != INFINITE) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            left = spent >= ms ? 0 : ms - static_cast<DWORD>(spent);
        }
        Writer w = Request(Op::Wait);
        w.U32(count);
        for (DWORD i = 0; i < count; ++i) w.U64(Wire(handles[i]));
        w.U32(all ? 1 : 0);
        w.U32(left);
        w.U32(alertable ? 1 : 0);
        std::vector<uint8_t> reply;
        if (!Invoke(w, &reply)) return WAIT_FAILED;
        DWORD result = AnswerOfWait(reply);
        if (result != WAIT_IO_COMPLETION) return result;
        // An alert whose APCs already ran in an earlier wait: wait on.
        if (RunApcs() > 0) return WAIT_IO_COMPLETION;
    }
}

}  // namespace

void qtr5um::TrackNewEvent(HANDLE event, bool manualReset, bool unnamed, bool initialState) {
    if (!event || !manualReset || !unnamed) return;
    std::lock_guard<std::mutex> g(ShadowLock());
    Shadows()[event] = Shadow{initialState, 1};
}

uint64_t qtr5um::EventGeneration(HANDLE event) {
    std::lock_guard<std::mutex> g(ShadowLock());
    auto it = Shadows().find(event);
    return it == Shadows().end() ? 0 : it->second.generation;
}

void qtr5um::EventWasSet(HANDLE event, uint64_t generation) {
    std::lock_guard<std::mutex> g(ShadowLock());
    auto it = Shadows().find(event);
    if (it != Shadows().end() && it->second.generation == generation) it->second.set = true;
}

void qtr5um::EventMayBeReset(HANDLE event) {
    std::lock_guard<std::mutex> g(ShadowLock());
    auto it = Shadows().find(event);
    if (it != Shadows().end()) {
        it->second.set = false;
        ++it->second.generation;
    }
}

void qtr5um::ForgetEvent(HANDLE event) {
    std::lock_guard<std::mutex> g(ShadowLock());
    Shadows().erase(event);
}

bool qtr5um::EventKnownSet(HANDLE event, bool* tracked) {
    std::lock_guard<std::mutex> g(ShadowLock());
    auto it = Shadows().find(event);
    *tracked = it != Shadows().end();
    return *tracked && it->second.set;
}

DWORD WINAPI GetLastError() { return Thread().lastError; }
VOID WINAPI SetLastError(DWORD dwErrCode) { Thread().lastError = dwErrCode; }

BOOL WINAPI CloseHandle(HANDLE hObject) {
    if (hObject == kCurrentProcess || hObject == kCurrentThread) return TRUE;
    if (!hObject) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ForgetEvent(hObject);
    ForgetPipeHandle(hObject);
    return Simple(Op::Close, hObject);
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL, DWORD dwOptions) {
    // Handles move only within the calling process here.
    if (hSourceProcessHandle != kCurrentProcess || hTargetProcessHandle != kCurrentProcess || !lpTargetHandle) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // Two handles to one event: what is done through one is not seen on the other.
    ForgetEvent(hSourceHandle);
    Writer w = Request(Op::Duplicate);
    w.U64(Wire(hSourceHandle));
    w.U32(dwDesiredAccess);
    w.U32(dwOptions);
    std::vector<uint8_t> reply;
    if (!Invoke(w, &reply)) return FALSE;
    *lpTargetHandle = HandleFrom(reply);
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitCall(1, &hHandle, FALSE, dwMilliseconds, FALSE);
}
DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
    return WaitCall(1, &hHandle, FALSE, dwMilliseconds, bAlertable);
}
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    return WaitCall(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}
DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable) {
    return WaitCall(nCount, lpHandles, bWaitAll, dwMilliseconds, bAlertable);
}

DWORD WINAPI SignalObjectAndWait(HANDLE hObjectToSignal, HANDLE hObjectToWaitOn, DWORD dwMilliseconds,
                                 BOOL bAlertable) {
    if (bAlertable && RunApcs() > 0) return WAIT_IO_COMPLETION;
    EventMayBeReset(hObjectToSignal);  // set by the host; not followed from here on
    Writer w = Request(Op::SignalAndWait);
    w.U64(Wire(hObjectToSignal));
    w.U64(Wire(hObjectToWaitOn));
    w.U32(dwMilliseconds);
    w.U32(bAlertable ? 1 : 0);
    std::vector<uint8_t> reply;
    if (!Invoke(w, &reply)) return WAIT_FAILED;
    DWORD result = AnswerOfWait(reply);
    if (result == WAIT_IO_COMPLETION) RunApcs();
    return result;
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    if (!bAlertable) {
        if (dwMilliseconds == INFINITE)
            for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
        std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
        return 0;
    }
    // An alertable sleep waits on a private event that nobody sets.
    HANDLE never = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!never) {
        std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds == INFINITE ? 0 : dwMilliseconds));
        return 0;
    }
    DWORD r = WaitForSingleObjectEx(never, dwMilliseconds, TRUE);
    CloseHandle(never);
    return r == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}
VOID WINAPI Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    Writer w = Request(Op::CreateEvent);
    w.U32(bManualReset ? 1 : 0);
    w.U32(bInitialState ? 1 : 0);
    w.U32(EVENT_ALL_ACCESS_UM);
    w.Str(lpName);
    HANDLE h = CreateCall(w);
    TrackNewEvent(h, bManualReset != FALSE, !lpName || !*lpName, bInitialState != FALSE);
    return h;
}

HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess) {
    Writer w = Request(Op::CreateEvent);
    w.U32((dwFlags & CREATE_EVENT_MANUAL_RESET) ? 1 : 0);
    w.U32((dwFlags & CREATE_EVENT_INITIAL_SET) ? 1 : 0);
    w.U32(dwDesiredAccess);
    w.Str(lpName);
    HANDLE h = CreateCall(w);
    // Only a handle with full rights is followed (a lesser one fails where we would not).
    if ((dwDesiredAccess & EVENT_ALL_ACCESS_UM) == EVENT_ALL_ACCESS_UM)
        TrackNewEvent(h, (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0, !lpName || !*lpName,
                      (dwFlags & CREATE_EVENT_INITIAL_SET) != 0);
    return h;
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    return OpenNamed(Op::OpenEvent, dwDesiredAccess, lpName);
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    uint64_t generation = EventGeneration(hEvent);
    BOOL ok = Simple(Op::SetEvent, hEvent);
    if (ok) EventWasSet(hEvent, generation);
    return ok;
}
BOOL WINAPI ResetEvent(HANDLE hEvent) {
    EventMayBeReset(hEvent);
    return Simple(Op::ResetEvent, hEvent);
}
BOOL WINAPI PulseEvent(HANDLE hEvent) {
    EventMayBeReset(hEvent);
    return Simple(Op::PulseEvent, hEvent);
}

HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags,
                             DWORD dwDesiredAccess) {
    std::vector<uint8_t> security;
    if (lpMutexAttributes && lpMutexAttributes->lpSecurityDescriptor &&
        !SecurityToWire(lpMutexAttributes->lpSecurityDescriptor, &security)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return NULL;
    }
    Writer w = Request(Op::CreateMutexEx);
    w.U32((dwFlags & CREATE_MUTEX_INITIAL_OWNER) ? 1 : 0);
    w.U32(dwDesiredAccess);
    w.Bytes(security.data(), security.size());
    w.Str(lpName);
    return CreateCall(w);
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
    if (lpMutexAttributes && lpMutexAttributes->lpSecurityDescriptor)
        return CreateMutexExW(lpMutexAttributes, lpName, bInitialOwner ? CREATE_MUTEX_INITIAL_OWNER : 0,
                              MUTEX_ALL_ACCESS);
    Writer w = Request(Op::CreateMutex);
    w.U32(bInitialOwner ? 1 : 0);
    w.Str(lpName);
    return CreateCall(w);
}

HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    return OpenNamed(Op::OpenMutex, dwDesiredAccess, lpName);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) { return Simple(Op::ReleaseMutex, hMutex); }

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
    Writer w = Request(Op::CreateSemaphore);
    w.I32(lInitialCount);
    w.I32(lMaximumCount);
    w.Str(lpName);
    return CreateCall(w);
}

HANDLE WINAPI OpenSemaphoreW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    return OpenNamed(Op::OpenSemaphore, dwDesiredAccess, lpName);
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    Writer w = Request(Op::ReleaseSemaphore);
    w.U64(Wire(hSemaphore));
    w.I32(lReleaseCount);
    std::vector<uint8_t> reply;
    if (!Invoke(w, &reply)) return FALSE;
    LONG previous = ReplyReader(reply).I32();
    if (lpPreviousCount) *lpPreviousCount = previous;
    return TRUE;
}

