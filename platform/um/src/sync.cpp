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

// A create that may find the object existing: the handle comes with
// ERROR_ALREADY_EXISTS as the last error.
template <class Request>
HANDLE CreateCall(const Request& request) {
    // A transport failure and a refusal by the host both come back in the error code, so the reply
    // handle is read for just two codes: 0 and ERROR_ALREADY_EXISTS.
    wire::Handle reply;
    DWORD error = CallForError(request, &reply);
    // Written on success too. A newly made object leaves 0 here, so a caller that tests for
    // ERROR_ALREADY_EXISTS does not see a value left by an earlier call.
    Thread().lastError = error;
    if (error == 0 || error == ERROR_ALREADY_EXISTS) return HandleFromWire(reply.handle);
    return NULL;
}

// Opens an existing named object of the kind the request opens.
template <class Request>
HANDLE OpenNamed(DWORD access, LPCWSTR name) {
    wire::Handle reply;
    return Invoke(Request{access, Text(name)}, &reply) ? HandleFromWire(reply.handle) : NULL;
}

// For requests that carry one handle and answer with nothing but success or failure.
template <class Request>
BOOL OnHandle(HANDLE h) {
    return Invoke(Request{WireHandle(h)});
}

// What this process knows of one event without asking the host. Entries exist for unnamed
// manual-reset events only (see TrackNewEvent). A true mark lets a wait finish locally, while a
// false one never satisfies a wait, so losing a mark costs a host call and not a wrong answer.
struct Shadow {
    bool set;
    uint64_t generation;  // grows with every reset the host may make
};
// This one lock guards the whole map. Each function below takes it for its own lookup and releases
// it before any host call.
std::mutex& ShadowLock() {
    static std::mutex m;
    return m;
}
std::unordered_map<HANDLE, Shadow>& Shadows() {
    // Allocated once and never deleted, so handles closed while static objects are being destroyed
    // still find a valid map.
    static auto* m = new std::unordered_map<HANDLE, Shadow>;
    return *m;
}

// The answer of a wait that our own knowledge settles, or WAIT_TIMEOUT when
// the host must be asked. A wait for any needs every event before the first
// set one to be known (known unset), so the index is the host's.
DWORD KnownWait(DWORD count, const HANDLE* handles, BOOL all) {
    // For a wait for any on {A, B}: A tracked but unmarked and B marked gives WAIT_OBJECT_0 + 1.
    // If A is untracked the loop stops at once, even though B is marked, because A might be the
    // lower index. A wait for all ends at the first handle that is untracked or unmarked.
    for (DWORD i = 0; i < count; ++i) {
        bool tracked = false;
        bool set = EventKnownSet(handles[i], &tracked);
        if (!tracked) return WAIT_TIMEOUT;
        if (!all && set) return WAIT_OBJECT_0 + i;
        if (all && !set) return WAIT_TIMEOUT;
    }
    // Reached by a wait for all when every handle was marked, and by a wait for any when none was.
    // The count must be at least 1, which WaitCall checks first; an empty wait for all would
    // otherwise count as satisfied.
    return all ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

// The result of a wait the host answered. When objects were signalled or the
// thread alerted, the I/O completions pushed by then are read first, so that
// the result of a request is written (and its completion routine queued)
// before its event or the alert is seen.
DWORD AnswerOfWait(const wire::WaitResult& reply) {
    // AwaitPushes gets the count from the reply. A timeout or failure reports no signal, so there
    // is nothing the completions must come before.
    if (reply.result != WAIT_TIMEOUT && reply.result != WAIT_FAILED) AwaitPushes(reply.pushes);
    return reply.result;
}

// All the plain wait functions end here. It runs pending APCs first, then tries the local event
// marks, and only then sends a request to the host, repeating it if an alert turns out to have no
// APC left to run.
DWORD WaitCall(DWORD count, const HANDLE* handles, BOOL all, DWORD ms, BOOL alertable) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (alertable && RunApcs() > 0) return WAIT_IO_COMPLETION;
    DWORD known = KnownWait(count, handles, all);
    // Manual-reset events stay set after a wait, so an answer given here leaves no state for the
    // host to update.
    if (known != WAIT_TIMEOUT) return known;
    using Clock = std::chrono::steady_clock;
    // The start is taken once, before the loop, so repeated requests share one time limit instead
    // of each getting the full one.
    auto start = Clock::now();
    for (;;) {
        if (alertable && RunApcs() > 0) return WAIT_IO_COMPLETION;
        DWORD left = ms;
        if (ms != INFINITE) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            // With ms = 100 and 30 ms spent, the next request gets 70. At 120 ms spent it gets 0,
            // not a wrapped-around huge value, and the host is still asked once more.
            left = spent >= ms ? 0 : ms - static_cast<DWORD>(spent);
        }
        wire::Wait request{{}, all ? 1u : 0u, left, alertable ? 1u : 0u};
        for (DWORD i = 0; i < count; ++i) request.handles.push_back(WireHandle(handles[i]));
        wire::WaitResult reply;
        if (!Invoke(request, &reply)) return WAIT_FAILED;
        DWORD result = AnswerOfWait(reply);
        // Everything but an alert is final: an object index, a timeout or a failure.
        if (result != WAIT_IO_COMPLETION) return result;
        // An alert whose APCs already ran in an earlier wait: wait on.
        if (RunApcs() > 0) return WAIT_IO_COMPLETION;
    }
}

}  // namespace

void qtr5um::TrackNewEvent(HANDLE event, bool manualReset, bool unnamed, bool initialState) {
    // Auto-reset events are left out because a successful wait changes them, and named ones
    // because others can open and reset them by name. A NULL handle from a failed create is
    // ignored as well.
    if (!event || !manualReset || !unnamed) return;
    std::lock_guard<std::mutex> g(ShadowLock());
    // Generations start at 1, so the 0 that EventGeneration gives for an untracked handle never
    // matches a real entry. Assignment also replaces any entry left under the same handle value.
    Shadows()[event] = Shadow{initialState, 1};
}

uint64_t qtr5um::EventGeneration(HANDLE event) {
    std::lock_guard<std::mutex> g(ShadowLock());
    auto it = Shadows().find(event);
    return it == Shadows().end() ? 0 : it->second.generation;
}

// Marks the event only if no reset came since the generation was read. If SetEvent read 1 and a
// ResetEvent on another thread made it 2, the mark stays false and waits go to the host.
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
        // Raised even if the mark was already false, since a SetEvent still under way must notice
        // this reset.
        ++it->second.generation;
    }
}

// From here on the handle counts as untracked, so KnownWait sends its waits to the host.
void qtr5um::ForgetEvent(HANDLE event) {
    std::lock_guard<std::mutex> g(ShadowLock());
    Shadows().erase(event);
}

void qtr5um::ForgetAllEvents() {
    std::lock_guard<std::mutex> g(ShadowLock());
    Shadows().clear();
}

// The out parameter is always written and must not be null. It tells an unmarked event from one
// with no entry at all.
bool qtr5um::EventKnownSet(HANDLE event, bool* tracked) {
    std::lock_guard<std::mutex> g(ShadowLock());
    auto it = Shadows().find(event);
    *tracked = it != Shadows().end();
    return *tracked && it->second.set;
}

DWORD WINAPI GetLastError() { return Thread().lastError; }
VOID WINAPI SetLastError(DWORD dwErrCode) { Thread().lastError = dwErrCode; }

BOOL WINAPI CloseHandle(HANDLE hObject) {
    // Pseudo handles name no host object, so closing them succeeds without a request.
    if (hObject == kCurrentProcess || hObject == kCurrentThread) return TRUE;
    if (!hObject) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Local records go before the host closes the handle. Done afterwards, this could erase the
    // entry of a new object that another thread had just received under the same value.
    ForgetEvent(hObject);
    ForgetPipeHandle(hObject);
    ForgetStartedProcessHandle(hObject);
    return OnHandle<wire::Close>(hObject);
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
    wire::Handle reply;
    // The source stays untracked even if this request fails, which only costs later waits a host
    // call. The new handle gets no entry either.
    if (!Invoke(wire::Duplicate{WireHandle(hSourceHandle), dwDesiredAccess, dwOptions}, &reply)) return FALSE;
    *lpTargetHandle = HandleFromWire(reply.handle);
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
    wire::WaitResult reply;
    // Signal and wait travel as one request, and the local marks are not consulted for the object
    // waited on.
    if (!Invoke(wire::SignalAndWait{WireHandle(hObjectToSignal), WireHandle(hObjectToWaitOn), dwMilliseconds,
                                    bAlertable ? 1u : 0u},
                &reply))
        return WAIT_FAILED;
    DWORD result = AnswerOfWait(reply);
    // Unlike WaitCall, this does not wait again when no APC was left to run, because repeating the
    // request would signal the first object a second time.
    if (result == WAIT_IO_COMPLETION) RunApcs();
    return result;
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    if (!bAlertable) {
        // INFINITE is 4294967295; taken as milliseconds it would end after about 49.7 days, hence
        // the endless loop.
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
    // WaitCall runs APCs that are already queued before it blocks. The expected end is
    // WAIT_TIMEOUT, which becomes 0 below; only WAIT_IO_COMPLETION is passed on.
    DWORD r = WaitForSingleObjectEx(never, dwMilliseconds, TRUE);
    CloseHandle(never);
    return r == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}
VOID WINAPI Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    HANDLE h = CreateCall(
        wire::CreateEvent{bManualReset ? 1u : 0u, bInitialState ? 1u : 0u, EVENT_ALL_ACCESS_UM, Text(lpName)});
    // Tracked before the handle is returned, so no other thread can set or reset the event before
    // its entry exists. An empty name counts as no name.
    TrackNewEvent(h, bManualReset != FALSE, !lpName || !*lpName, bInitialState != FALSE);
    return h;
}

HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess) {
    HANDLE h =
        CreateCall(wire::CreateEvent{(dwFlags & CREATE_EVENT_MANUAL_RESET) ? 1u : 0u,
                                     (dwFlags & CREATE_EVENT_INITIAL_SET) ? 1u : 0u, dwDesiredAccess, Text(lpName)});
    // Only a handle with full rights is followed (a lesser one fails where we would not).
    if ((dwDesiredAccess & EVENT_ALL_ACCESS_UM) == EVENT_ALL_ACCESS_UM)
        TrackNewEvent(h, (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0, !lpName || !*lpName,
                      (dwFlags & CREATE_EVENT_INITIAL_SET) != 0);
    return h;
}

// Events opened by name get no entry, so waits on them go to the host.
HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    return OpenNamed<wire::OpenEvent>(dwDesiredAccess, lpName);
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    // Must be read before the host call. Read afterwards, it would already include a reset made in
    // the meantime, and the event would be marked set although it may not be.
    uint64_t generation = EventGeneration(hEvent);
    BOOL ok = OnHandle<wire::SetEvent>(hEvent);
    if (ok) EventWasSet(hEvent, generation);
    return ok;
}
BOOL WINAPI ResetEvent(HANDLE hEvent) {
    // The mark is dropped first, so a wait that starts while the request is under way does not
    // answer from the old mark.
    EventMayBeReset(hEvent);
    return OnHandle<wire::ResetEvent>(hEvent);
}
BOOL WINAPI PulseEvent(HANDLE hEvent) {
    // A pulse leaves the event unset, so it is handled like a reset and never marks the event.
    EventMayBeReset(hEvent);
    return OnHandle<wire::PulseEvent>(hEvent);
}

HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags,
                             DWORD dwDesiredAccess) {
    std::vector<uint8_t> security;
    // Without attributes or a descriptor the byte vector stays empty. A descriptor that cannot be
    // converted fails here, before the host is asked for a mutex.
    if (lpMutexAttributes && lpMutexAttributes->lpSecurityDescriptor &&
        !SecurityToWire(lpMutexAttributes->lpSecurityDescriptor, &security)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return NULL;
    }
    return CreateCall(wire::CreateMutexEx{(dwFlags & CREATE_MUTEX_INITIAL_OWNER) ? 1u : 0u, dwDesiredAccess,
                                          std::move(security), Text(lpName)});
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
    // The plain request has no field for a descriptor, so a mutex with one takes the extended
    // path, asking for MUTEX_ALL_ACCESS.
    if (lpMutexAttributes && lpMutexAttributes->lpSecurityDescriptor)
        return CreateMutexExW(lpMutexAttributes, lpName, bInitialOwner ? CREATE_MUTEX_INITIAL_OWNER : 0,
                              MUTEX_ALL_ACCESS);
    return CreateCall(wire::CreateMutex{bInitialOwner ? 1u : 0u, Text(lpName)});
}

HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    return OpenNamed<wire::OpenMutex>(dwDesiredAccess, lpName);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) { return OnHandle<wire::ReleaseMutex>(hMutex); }

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
    // The counts go out as given; no range is checked on this side.
    return CreateCall(wire::CreateSemaphore{lInitialCount, lMaximumCount, Text(lpName)});
}

HANDLE WINAPI OpenSemaphoreW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    return OpenNamed<wire::OpenSemaphore>(dwDesiredAccess, lpName);
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    wire::ReleaseSemaphore::Reply reply;
    if (!Invoke(wire::ReleaseSemaphore{WireHandle(hSemaphore), lReleaseCount}, &reply)) return FALSE;
    // Written on success only, and the caller may pass null.
    if (lpPreviousCount) *lpPreviousCount = reply.previous;
    return TRUE;
}
