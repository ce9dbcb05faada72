// Threads: system threads on real OS threads, and "adopted" threads (any OS
// thread that calls into the kernel gets a KTHREAD on first use). Thread
// objects are waitable and signalled when the thread ends.
#include "kernel_private.h"

#include <atomic>
#include <list>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

using namespace simkm::kernel;
using simkm::verifier::Stop;

namespace {

constexpr KPRIORITY kDefaultPriority = 8;
// Applies to one JoinSystemThreads call as a whole, not to each thread.
constexpr auto kShutdownPatience = std::chrono::seconds(60);

// Thrown by PsTerminateSystemThread and caught by the thread's trampoline.
struct ThreadTermination {
    NTSTATUS status;
};

// Matches the placement new in NewThread: it runs the destructor and leaves the storage alone.
void DeleteThread(PVOID object) { static_cast<PKTHREAD>(object)->~_KTHREAD(); }

// Starts at 1, so the first thread doesn't get id 0. Callers see the id times four.
std::atomic<ULONG> nextThreadId{1};

// Returns NULL when the object can't be created. The caller owns the initial reference.
PKTHREAD NewThread(bool system, ULONG poolTag) {
    PVOID body = CreateObject(&ThreadObjectType, sizeof(KTHREAD), poolTag);
    if (!body) return NULL;
    auto* thread = new (body) _KTHREAD();
    thread->Header.Type = ThreadObject;
    // The size is counted in LONGs and capped at 255: a 1200-byte KTHREAD would count 300 and
    // store 255.
    thread->Header.Size = sizeof(KTHREAD) / sizeof(LONG) > 255 ? 255 : sizeof(KTHREAD) / sizeof(LONG);
    InitializeListHead(&thread->Header.WaitListHead);
    // Must be a valid empty list from the start, since HoldsMutex tests it even for threads that
    // never take a mutex.
    InitializeListHead(&thread->MutantList);
    thread->Id = nextThreadId.fetch_add(1);
    thread->System = system;
    thread->Priority = kDefaultPriority;
    return thread;
}

// Ends the kernel's view of an adopted OS thread when that thread exits.
struct Adoption {
    // Stays null on system threads, whose reference Trampoline drops instead.
    // PsTerminateSystemThread also uses it to tell the two kinds apart.
    PKTHREAD thread = nullptr;
    ~Adoption() {
        if (!thread) return;
        // ThreadEnded comes before the dereference, which may destroy the object.
        ThreadEnded(thread, true);
        tls.thread = nullptr;
        ObfDereferenceObject(thread);
    }
};
thread_local Adoption adoption;

// The done flag is read and written under the registry lock. The internal flag separates the
// kernel's own workers from threads made through PsCreateSystemThread, so that JoinSystemThreads
// can end each group by itself.
struct ThreadSlot {
    std::thread os;
    bool internal = false;
    bool done = false;
};

struct Registry {
    std::mutex lock;
    std::condition_variable ended;
    // Slots are held by pointer because Trampoline keeps a raw ThreadSlot*: the slot's address
    // stays the same while its owner moves from list to list.
    std::list<std::unique_ptr<ThreadSlot>> slots;
};

Registry& Threads() {
    // Never deleted, so a thread that is still finishing while static objects are destroyed can
    // use it.
    static Registry* registry = new Registry;
    return *registry;
}

// Joins the threads that have finished, outside the registry lock.
void Reap() {
    std::list<std::unique_ptr<ThreadSlot>> finished;
    {
        Registry& r = Threads();
        std::lock_guard<std::mutex> guard(r.lock);
        for (auto it = r.slots.begin(); it != r.slots.end();) {
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = r.slots.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A finished thread is still joinable, and destroying its std::thread unjoined would call
    // std::terminate. Joining without the lock lets other threads start and finish meanwhile.
    for (auto& slot : finished) slot->os.join();
}

bool HoldsMutex(PKTHREAD thread) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return !IsListEmpty(&thread->MutantList);
}

// Runs on the ending thread itself, because the IRQL and the spin lock count live in its tls.
void CheckExit(PKTHREAD thread) {
    if (tls.spinLocks)
        Stop(simkm::verifier::ThreadExitHoldingLock, "system thread %u ended holding %u spin lock(s)", thread->Id,
             tls.spinLocks);
    if (tls.irql != PASSIVE_LEVEL)
        Stop(simkm::verifier::IrqlTooHigh, "system thread %u ended at IRQL %u", thread->Id, tls.irql);
    if (HoldsMutex(thread))
        Stop(simkm::verifier::ThreadExitHoldingLock, "system thread %u ended holding a mutex", thread->Id);
}

// Takes over the creation reference on the thread and drops it at the end. The routine may finish
// by returning or through ThreadTermination; only the latter sets ExitStatus here. Any other
// exception leaves the thread function and ends the process through std::terminate.
void Trampoline(PKTHREAD thread, ThreadSlot* slot) {
    tls = {};
    tls.thread = thread;
    simkm::RaiseMachineThread();
    try {
        thread->StartRoutine(thread->StartContext);
    } catch (const ThreadTermination& termination) {
        thread->ExitStatus = termination.status;
    }
    // Leaks are checked before ThreadEnded, so the thread isn't reported as ended while it still
    // holds a lock.
    CheckExit(thread);
    ThreadEnded(thread, false);
    tls.thread = nullptr;
    ObfDereferenceObject(thread);
    Registry& r = Threads();
    std::lock_guard<std::mutex> guard(r.lock);
    // Must be the last use of the slot: once the lock is released, Reap or JoinSystemThreads may
    // take the slot, join this thread and free it.
    slot->done = true;
    r.ended.notify_all();
}

PEPROCESS SystemProcess() {
    // The static initialiser runs once even when several threads arrive together, so they share
    // one process object.
    static PEPROCESS process = [] {
        auto* p = static_cast<PEPROCESS>(CreateObject(&ProcessObjectType, sizeof(KPROCESS), 0));
        p->Header.Type = ProcessObject;
        p->Header.SignalState = 0;
        InitializeListHead(&p->Header.WaitListHead);
        p->Id = 4;
        return p;
    }();
    return process;
}

}  // namespace

namespace simkm::kernel {

_OBJECT_TYPE ThreadObjectType = {"Thread", DeleteThread, nullptr};

// Returns the cached thread or adopts the calling OS thread on the spot. Failure shows as
// std::bad_alloc, so callers use the result without a null test.
PKTHREAD CurrentThread() {
    if (tls.thread) return tls.thread;
    PKTHREAD thread = NewThread(false, 0);
    if (!thread) throw std::bad_alloc();
    // Hands the creation reference to the thread-local Adoption, whose destructor releases it when
    // the OS thread exits.
    adoption.thread = thread;
    tls.thread = thread;
    return thread;
}

PKTHREAD NewSystemThreadObject(PKSTART_ROUTINE routine, PVOID context) {
    PKTHREAD thread = NewThread(true, 0);
    thread->StartRoutine = routine;
    thread->StartContext = context;
    return thread;
}

// On success the new thread owns the caller's creation reference. On failure the reference stays
// with the caller.
NTSTATUS StartSystemThread(PKTHREAD thread, bool internal) {
    // Called before the lock is taken, because Reap locks the same non-recursive mutex.
    Reap();
    Registry& r = Threads();
    // Held until the slot is in the list. A routine that returns at once then blocks in Trampoline
    // before setting done, so its slot is registered by the time it is marked.
    std::lock_guard<std::mutex> guard(r.lock);
    auto slot = std::make_unique<ThreadSlot>();
    slot->internal = internal;
    try {
        slot->os = std::thread(Trampoline, thread, slot.get());
    } catch (const std::system_error&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    r.slots.push_back(std::move(slot));
    return STATUS_SUCCESS;
}

// Waits for and joins one group of threads, and returns at once if that group is empty.
void JoinSystemThreads(bool internal) {
    Registry& r = Threads();
    std::list<std::unique_ptr<ThreadSlot>> joining;
    {
        std::unique_lock<std::mutex> guard(r.lock);
        // Scans the registry afresh at every wake-up, so threads started during the wait are
        // waited for too.
        auto allDone = [&] {
            for (auto& slot : r.slots)
                if (slot->internal == internal && !slot->done) return false;
            return true;
        };
        if (!r.ended.wait_for(guard, kShutdownPatience, allDone)) {
            guard.unlock();
            Stop(simkm::verifier::AssertionFailed, "Shutdown: a system thread did not end within %d seconds",
                 static_cast<int>(kShutdownPatience.count()));
        }
        // Slots leave the registry under the lock, so a concurrent Reap can't join the same thread
        // twice.
        for (auto it = r.slots.begin(); it != r.slots.end();) {
            if ((*it)->internal == internal) {
                joining.push_back(std::move(*it));
                it = r.slots.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& slot : joining) slot->os.join();
}

}  // namespace simkm::kernel

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(ObjectAttributes);
    UNREFERENCED_PARAMETER(ProcessHandle);
    RequireBooted("PsCreateSystemThread");
    RequireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    PKTHREAD thread = NewThread(true, 'erhT');
    if (!thread) return STATUS_INSUFFICIENT_RESOURCES;
    thread->StartRoutine = StartRoutine;
    thread->StartContext = StartContext;
    HANDLE handle;
    // The handle exists before the thread runs, so a failed start has two things to undo: the
    // handle and the creation reference.
    CreateHandle(thread, &handle);
    NTSTATUS status = StartSystemThread(thread, false);
    if (!NT_SUCCESS(status)) {
        ZwClose(handle);
        ObfDereferenceObject(thread);
        return status;
    }
    *ThreadHandle = handle;
    // ClientId is optional. The id is scaled as in PsGetCurrentThreadId, so thread 3 is reported
    // as 12 by both.
    if (ClientId) {
        ClientId->UniqueProcess = PsGetCurrentProcessId();
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(thread->Id) * 4);
    }
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    // Only threads started by Trampoline have a handler for ThreadTermination. Elsewhere the
    // exception would have nobody to catch it.
    if (!tls.thread || !tls.thread->System || adoption.thread == tls.thread)
        Stop(simkm::verifier::AssertionFailed, "PsTerminateSystemThread called outside a system thread");
    // Throwing unwinds the routine's C++ frames, so their destructors run. The call doesn't
    // return.
    throw ThreadTermination{ExitStatus};
}

PKTHREAD KeGetCurrentThread() { return CurrentThread(); }

HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(CurrentThread()->Id) * 4); }

HANDLE PsGetCurrentProcessId() { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(SystemProcess()->Id)); }

PEPROCESS PsGetCurrentProcess() { return SystemProcess(); }

BOOLEAN PsIsSystemThread(PETHREAD Thread) { return Thread->System; }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    KPRIORITY old = Thread->Priority;
    // Only the recorded value changes; the OS thread's scheduling is not touched.
    Thread->Priority = Priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return Thread->Priority;
}

// Regions nest: the count must return to zero before KeAreApcsDisabled stops reporting TRUE on its
// account.
VOID KeEnterCriticalRegion() { CurrentThread()->CriticalRegion++; }

VOID KeLeaveCriticalRegion() {
    PKTHREAD thread = CurrentThread();
    if (thread->CriticalRegion <= 0)
        Stop(simkm::verifier::AssertionFailed, "KeLeaveCriticalRegion without KeEnterCriticalRegion");
    thread->CriticalRegion--;
}

BOOLEAN KeAreApcsDisabled() {
    // Answered first, so at raised IRQL no thread is adopted and the dispatcher lock is not taken.
    if (tls.irql >= APC_LEVEL) return TRUE;
    PKTHREAD thread = CurrentThread();
    return thread->CriticalRegion > 0 || HoldsMutex(thread);
}
