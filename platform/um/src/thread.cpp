// Local threads with host thread objects, TLS and critical sections.
#include "client.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace qtr5um;

namespace {

// The meeting point of CreateThread and Trampoline. The new thread reports its id, then sleeps
// until resumed is set. Until then the creating side, or the suspended list, owns the block;
// afterwards the new thread owns it and deletes it.
struct StartBlock {
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
    HANDLE self;  // the thread's own handle to its object, closed when it ends
    std::mutex lock;
    std::condition_variable cv;
    bool resumed = false;
    bool idKnown = false;
    DWORD threadId = 0;
};

std::mutex& SuspendedLock() {
    static std::mutex m;
    return m;
}
// Suspended threads by their host handle value, until ResumeThread.
std::vector<std::pair<HANDLE, StartBlock*>>& Suspended() {
    static std::vector<std::pair<HANDLE, StartBlock*>> v;
    return v;
}

// Set by Trampoline, and NULL in threads that CreateThread did not start, in those without a host
// object, and once the end has been reported.
thread_local HANDLE tSelf = NULL;

// Loaded modules hear of the thread's end before its object is signalled.
void EndThisThread(DWORD code) {
    ThreadState& t = Thread();
    if (!t.detachDone) {
        // Set before the call, so a module that calls ExitThread from its detach routine does not
        // start the notification again.
        t.detachDone = true;
        NotifyThreadDetach();
    }
    LeaveMmcssTask();  // before the thread's handle is signalled
    if (!tSelf) return;
    // The handle must still be open here, as it names the object that receives the exit code.
    CallForError(wire::ExitThread{WireHandle(tSelf), code});
    HANDLE self = tSelf;
    tSelf = NULL;
    CloseHandle(self);
}

void* Trampoline(void* arg) {
    auto* b = static_cast<StartBlock*>(arg);
    {
        std::unique_lock<std::mutex> g(b->lock);
        // Only the new thread can ask for its own kernel id, so the creator has to wait for it.
        b->threadId = static_cast<DWORD>(syscall(SYS_gettid));
        b->idKnown = true;
        b->cv.notify_all();
        // The condition is tested under the lock, so a resume that came before this wait is not
        // lost and a spurious wakeup does not start the thread.
        b->cv.wait(g, [&] { return b->resumed; });
    }
    // Copied out because the block is deleted before the start routine runs. That routine may
    // leave through ExitThread and never return here.
    LPTHREAD_START_ROUTINE start = b->start;
    LPVOID parameter = b->parameter;
    tSelf = b->self;
    delete b;
    Thread();
    NotifyThreadAttach();
    DWORD code = start(parameter);
    EndThisThread(code);
    return nullptr;
}

}  // namespace

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    auto* b = new StartBlock;
    b->start = lpStartAddress;
    b->parameter = lpParameter;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the pthread; waits for the thread's end go through its host object.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A request for 4096 bytes becomes 65536, while 0 keeps the pthread default.
    if (dwStackSize) pthread_attr_setstacksize(&attr, dwStackSize < 65536 ? 65536 : dwStackSize);
    pthread_t t;
    if (pthread_create(&t, &attr, Trampoline, b) != 0) {
        pthread_attr_destroy(&attr);
        delete b;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    pthread_attr_destroy(&attr);
    {
        // The host request below needs the id, so creation pauses until the thread has reported
        // it. The thread then sleeps, and the block can be filled in without a race.
        std::unique_lock<std::mutex> g(b->lock);
        b->cv.wait(g, [&] { return b->idKnown; });
    }
    DWORD tid = b->threadId;
    wire::Handle reply;
    HANDLE handle = NULL;
    if (Invoke(wire::CreateThread{tid}, &reply)) handle = HandleFromWire(reply.handle);
    // A second handle for the thread itself. The caller may close its own at any time, and the
    // thread can still report its exit code.
    HANDLE self = NULL;
    if (handle)
        DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &self, 0, FALSE, DUPLICATE_SAME_ACCESS);
    if (!handle || !self) {
        // Without a host the thread still runs; nobody can wait for it.
        if (handle) CloseHandle(handle);
        handle = NULL;
    }
    // Must be stored before the thread is resumed, since Trampoline reads it and then deletes the
    // block.
    b->self = self;
    if (lpThreadId) *lpThreadId = tid;
    if (dwCreationFlags & CREATE_SUSPENDED) {
        std::lock_guard<std::mutex> g(SuspendedLock());
        // Listed before the handle is returned, so the caller's ResumeThread can find it.
        Suspended().push_back({handle, b});
    } else {
        std::lock_guard<std::mutex> g(b->lock);
        b->resumed = true;
        // Notified while the lock is held: the thread cannot leave its wait and delete the block
        // until this scope has released it. The block must not be touched after that.
        b->cv.notify_all();
    }
    if (!handle) SetLastError(ERROR_NOT_READY);
    return handle;
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
    StartBlock* b = nullptr;
    {
        // Removing the entry under the lock gives the block to exactly one caller. A second
        // ResumeThread finds nothing and returns 0. The 1 returned below is the suspend count
        // before the call.
        std::lock_guard<std::mutex> g(SuspendedLock());
        auto& v = Suspended();
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it->first == hThread) {
                b = it->second;
                v.erase(it);
                break;
            }
        }
    }
    if (!b) return 0;  // not suspended
    std::lock_guard<std::mutex> g(b->lock);
    b->resumed = true;
    b->cv.notify_all();
    return 1;
}

VOID WINAPI ExitThread(DWORD dwExitCode) {
    // Must come before pthread_exit, which does not return to Trampoline, where the end would
    // otherwise be reported.
    EndThisThread(dwExitCode);
    pthread_exit(nullptr);
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    DWORD started = 0;
    // Also serves GetExitCodeProcess, so handles of processes started here are looked up locally
    // first, and the host is asked only when that finds nothing.
    if (StartedProcessExitCode(hThread, &started)) {
        if (lpExitCode) *lpExitCode = started;
        return TRUE;
    }
    wire::GetExitCode::Reply reply;
    if (!Invoke(wire::GetExitCode{WireHandle(hThread)}, &reply)) return FALSE;
    if (lpExitCode) *lpExitCode = reply.code;
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) { return GetExitCodeThread(hProcess, lpExitCode); }

HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId) {
    wire::Handle reply;
    return Invoke(wire::OpenProcess{dwDesiredAccess, dwProcessId}, &reply) ? HandleFromWire(reply.handle) : NULL;
}

// Priorities are accepted but not applied; GetThreadPriority answers normal whatever was set.
BOOL WINAPI SetThreadPriority(HANDLE, int) { return TRUE; }
int WINAPI GetThreadPriority(HANDLE) { return THREAD_PRIORITY_NORMAL; }
HANDLE WINAPI GetCurrentThread() { return (HANDLE)(LONG_PTR)-2; }
HANDLE WINAPI GetCurrentProcess() { return (HANDLE)(LONG_PTR)-1; }
DWORD WINAPI GetCurrentThreadId() { return Thread().threadId; }
DWORD WINAPI GetCurrentProcessId() { return ProcessId(); }
DWORD WINAPI GetProcessId(HANDLE Process) {
    if (Process == GetCurrentProcess()) return ProcessId();
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}
DWORD WINAPI GetCurrentProcessorNumber() {
    int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<DWORD>(cpu);
}
// Linux reports success from sched_yield whether or not another thread ran, so TRUE does not prove
// a switch.
BOOL WINAPI SwitchToThread() { return sched_yield() == 0; }

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
    // The target is named by a thread handle this process made; only the
    // calling thread's own pseudo handle and live threads of the layer qualify.
    ThreadState* target = nullptr;
    // Compared by value with the pseudo handle, so a real handle gets ERROR_INVALID_HANDLE, even
    // one to the calling thread.
    if (hThread == GetCurrentThread()) target = &Thread();
    if (!target) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(target->apcLock);
        // The routine and its argument are captured by value, so the entry does not depend on this
        // call's stack.
        target->apcs.push_back(Apc{[pfnAPC, dwData] { pfnAPC(dwData); }});
    }
    return 1;
}

// ---------------------------------------------------------------------------
// TLS
// ---------------------------------------------------------------------------
namespace {
constexpr DWORD kTlsSlots = 1088;  // as many as Windows offers
std::mutex& TlsLock() {
    static std::mutex m;
    return m;
}
std::vector<bool>& TlsUsed() {
    static std::vector<bool> v(kTlsSlots, false);
    return v;
}
// Each TlsAlloc of an index starts a new allocation of it. A thread's value
// set under an earlier one reads as NULL, so a freed index comes back empty
// in every thread, as Windows gives it.
std::atomic<uint32_t>* TlsAllocations() {
    // Static storage starts at 0 and the first TlsAlloc makes it 1, so the 0 in a filler entry
    // never matches an allocated index.
    static std::atomic<uint32_t> a[kTlsSlots];
    return a;
}
}  // namespace

DWORD WINAPI TlsAlloc() {
    std::lock_guard<std::mutex> g(TlsLock());
    auto& used = TlsUsed();
    for (DWORD i = 0; i < kTlsSlots; ++i) {
        if (!used[i]) {
            used[i] = true;
            // Say index 0 is at count 1 and a thread stores a value stamped 1. After TlsFree and
            // another TlsAlloc the count is 2, so that value reads as NULL without any thread's
            // storage being visited.
            TlsAllocations()[i].fetch_add(1, std::memory_order_release);
            return i;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

BOOL WINAPI TlsFree(DWORD dwTlsIndex) {
    std::lock_guard<std::mutex> g(TlsLock());
    if (dwTlsIndex >= kTlsSlots || !TlsUsed()[dwTlsIndex]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Values that threads stored stay where they are; the count raised by the next TlsAlloc makes
    // them stale.
    TlsUsed()[dwTlsIndex] = false;
    return TRUE;
}

LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex) {
    ThreadState& t = Thread();
    if (dwTlsIndex >= kTlsSlots) {
        t.lastError = ERROR_INVALID_PARAMETER;
        return NULL;
    }
    // Cleared on success, so a caller can tell a stored NULL from a failure.
    t.lastError = ERROR_SUCCESS;
    if (dwTlsIndex >= t.tls.size()) return NULL;
    const ThreadState::TlsValue& v = t.tls[dwTlsIndex];
    return v.allocation == TlsAllocations()[dwTlsIndex].load(std::memory_order_acquire) ? v.value : NULL;
}

BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
    ThreadState& t = Thread();
    if (dwTlsIndex >= kTlsSlots) {
        t.lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // Grows only as far as needed: setting index 5 in an empty table makes six entries, the first
    // five reading as NULL. Reading never grows it.
    if (t.tls.size() <= dwTlsIndex) t.tls.resize(dwTlsIndex + 1, ThreadState::TlsValue{NULL, 0});
    t.tls[dwTlsIndex] = {lpTlsValue, TlsAllocations()[dwTlsIndex].load(std::memory_order_acquire)};
    return TRUE;
}

// ---------------------------------------------------------------------------
// Critical sections (recursive, local to the process)
// ---------------------------------------------------------------------------
namespace {
// LockSemaphore holds a pointer to the real lock, so a section must be initialized before any
// other call uses it.
std::recursive_mutex* LockOf(LPCRITICAL_SECTION cs) { return static_cast<std::recursive_mutex*>(cs->LockSemaphore); }
}  // namespace

VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    memset(cs, 0, sizeof *cs);
    // Set once; entering and leaving do not change LockCount.
    cs->LockCount = -1;
    cs->LockSemaphore = new std::recursive_mutex;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
    InitializeCriticalSection(cs);
    // Stored only; the lock does not use it.
    cs->SpinCount = dwSpinCount;
    return TRUE;
}

VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
    LockOf(cs)->lock();
    // Owner and depth are written only while the lock is held, so they need no protection of their
    // own.
    cs->OwningThread = (HANDLE)(ULONG_PTR)GetCurrentThreadId();
    ++cs->RecursionCount;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (!LockOf(cs)->try_lock()) return FALSE;
    cs->OwningThread = (HANDLE)(ULONG_PTR)GetCurrentThreadId();
    ++cs->RecursionCount;
    return TRUE;
}

VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    // Updated before the unlock, or it could overwrite what the next owner writes. After two
    // enters the first leave brings the count to 1 and keeps the owner; the second brings it to 0
    // and clears it.
    if (--cs->RecursionCount == 0) cs->OwningThread = NULL;
    LockOf(cs)->unlock();
}

VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    // No thread may hold the section here, as destroying a locked mutex is undefined.
    delete LockOf(cs);
    cs->LockSemaphore = NULL;
}
