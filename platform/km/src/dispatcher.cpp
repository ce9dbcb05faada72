// Dispatcher objects and waits. Every object's state lives in its own
// DISPATCHER_HEADER; one dispatcher lock guards them all, and a waiting thread
// links wait blocks from its own stack into each object's WaitListHead.
#include "kernel_private.h"

#include <thread>

using namespace simkm::kernel;
using simkm::verifier::Stop;

namespace {

// A mutex also counts as signalled for the thread that owns it, which lets an owner acquire it
// again while SignalState is 0 or below. The cast relies on the header being the first member of
// KMUTANT.
bool IsSignalledFor(PDISPATCHER_HEADER h, PKTHREAD thread) {
    if (h->Type == MutantObject) return h->SignalState > 0 || reinterpret_cast<PKMUTANT>(h)->OwnerThread == thread;
    return h->SignalState > 0;
}

// Takes the object for the thread; true when it was an abandoned mutex.
bool Satisfy(PDISPATCHER_HEADER h, PKTHREAD thread) {
    switch (h->Type) {
    // A synchronization object is used up by the one wait it satisfies. Notification events,
    // notification timers and threads reach the default case and stay signalled for later waiters.
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        return false;
    case SemaphoreObject:
        h->SignalState = h->SignalState - 1;
        return false;
    case MutantObject: {
        auto* m = reinterpret_cast<PKMUTANT>(h);
        // SignalState counts down from 1 for a free mutex: the first acquire gives 0, a second by
        // the same owner gives -1. Only the step to 0 records the owner and links the mutex into
        // its MutantList; linking it again on a recursive acquire would corrupt that list.
        h->SignalState = h->SignalState - 1;
        if (h->SignalState == 0) {
            m->OwnerThread = thread;
            InsertTailList(&thread->MutantList, &m->MutantListEntry);
        }
        // The mark is cleared on acquire, so one waiter alone learns that the mutex was abandoned.
        bool abandoned = m->Abandoned;
        m->Abandoned = FALSE;
        return abandoned;
    }
    default:
        return false;
    }
}

bool AllSignalledFor(PKTHREAD thread) {
    // Walks the blocks as an array by index and does not follow NextWaitBlock, so they must stay
    // contiguous and in place until the wait ends.
    for (ULONG i = 0; i < thread->WaitCount; i++)
        if (!IsSignalledFor(static_cast<PDISPATCHER_HEADER>(thread->WaitBlocks[i].Object), thread)) return false;
    return true;
}

// Needs every object to have tested as signalled, with the lock held since that test, because
// Satisfy takes an object without checking it. The |= does not short-circuit, so objects after an
// abandoned mutex are still taken.
NTSTATUS SatisfyAll(ULONG count, PVOID* objects, PKTHREAD thread) {
    bool abandoned = false;
    for (ULONG i = 0; i < count; i++) abandoned |= Satisfy(static_cast<PDISPATCHER_HEADER>(objects[i]), thread);
    return abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0;
}

// Ends a wait on behalf of the sleeping thread; the caller holds the lock. The thread's blocks
// come off all its objects, including those that did not fire, because their storage may go out of
// scope once the thread returns from its wait.
void Unwait(PKTHREAD thread, NTSTATUS status) {
    for (ULONG i = 0; i < thread->WaitCount; i++) RemoveEntryList(&thread->WaitBlocks[i].WaitListEntry);
    thread->WaitStatus = status;
    thread->Waiting = false;
    thread->WakeUp.notify_one();
}

// One pass over the waiters; true when it woke a thread (the list changed).
bool WakeOne(PDISPATCHER_HEADER h) {
    // Waiters queue at the tail and are tried from the head, so the longest waiting comes first. A
    // WaitAll thread whose other objects are not ready is passed over and takes nothing, which
    // lets a later waiter go ahead of it.
    for (PLIST_ENTRY e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) {
        if (h->SignalState <= 0) return false;
        auto* block = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
        PKTHREAD thread = block->Thread;
        if (block->WaitType == WaitAny) {
            bool abandoned = Satisfy(h, thread);
            // WaitKey is the object's index in the caller's array, so a WaitAny woken by its third
            // object gets STATUS_WAIT_0 + 2, or STATUS_ABANDONED_WAIT_0 + 2 for an abandoned
            // mutex.
            Unwait(thread, (abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + block->WaitKey);
            // Unwait has just unlinked e, so this loop cannot go on from it; WaitTest starts a new
            // pass at the head.
            return true;
        }
        if (AllSignalledFor(thread)) {
            bool abandoned = false;
            for (ULONG i = 0; i < thread->WaitCount; i++)
                abandoned |= Satisfy(static_cast<PDISPATCHER_HEADER>(thread->WaitBlocks[i].Object), thread);
            Unwait(thread, abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0);
            return true;
        }
    }
    return false;
}

void CheckObject(PVOID object, const char* function) {
    auto* h = static_cast<PDISPATCHER_HEADER>(object);
    // A null forward link means InitializeListHead never ran on this header, as in zero-filled
    // memory.
    if (!h || !h->WaitListHead.Flink)
        Stop(simkm::verifier::AssertionFailed, "%s on %p, which is not an initialised dispatcher object", function,
             object);
    switch (h->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case SemaphoreObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return;
    default:
        Stop(simkm::verifier::AssertionFailed, "%s on %p, whose type %u is not a dispatcher object", function, object,
             h->Type);
    }
}

void CheckWaitIrql(PLARGE_INTEGER timeout, const char* function) {
    // A null time-out means waiting for ever, so it is treated as non-zero. A zero time-out gets
    // past this test as a mere poll, and the next check then applies the upper IRQL limit.
    if (tls.irql >= DISPATCH_LEVEL && (!timeout || timeout->QuadPart != 0))
        Stop(simkm::verifier::WaitAtDispatchLevel, "%s with a non-zero time-out at IRQL %u", function, tls.irql);
    RequireIrqlAtMost(DISPATCH_LEVEL, function);
}

void InitializeHeader(PDISPATCHER_HEADER h, UCHAR type, UCHAR size, LONG state) {
    h->Type = type;
    h->Signalling = 0;
    h->Size = size;
    h->Inserted = 0;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

// With the lock held: sets the state and wakes the waiters it satisfies.
LONG Signal(PDISPATCHER_HEADER h, LONG state) {
    // Read before WaitTest, which may let waiters use the signal up: setting a synchronization
    // event that has one waiter returns 0 and leaves the state at 0 again.
    LONG old = h->SignalState;
    h->SignalState = state;
    WaitTest(h);
    return old;
}

}  // namespace

namespace simkm::kernel {

std::mutex& DispatcherLock() {
    // Allocated once and never destroyed, so threads still running while statics are torn down can
    // go on using it.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

void WaitTest(PDISPATCHER_HEADER h) {
    // A successful pass unlinks a waiter, so the loop ends. A semaphore raised from 0 to 2 with
    // three single-object waiters wakes two, reaches 0 and leaves the third queued; a notification
    // event stays at 1 and wakes all its single-object waiters.
    while (h->SignalState > 0 && WakeOne(h)) {
    }
}

// Takes the objects at once if it can, and otherwise queues a block on each and sleeps. The waking
// thread makes the Satisfy calls and stores WaitStatus, so a woken thread does not test the
// objects again and cannot lose them to a third thread.
NTSTATUS WaitObjects(ULONG count, PVOID* objects, WAIT_TYPE type, PLARGE_INTEGER timeout, PKWAIT_BLOCK blocks) {
    PKTHREAD thread = CurrentThread();
    std::chrono::steady_clock::time_point deadline;
    // Fixed once, before the lock is taken, so time spent getting the lock counts and spurious
    // wake-ups do not stretch the wait.
    if (timeout) deadline = DeadlineOf(timeout->QuadPart);
    std::unique_lock<std::mutex> guard(DispatcherLock());
    const char* caller = count == 1 ? "KeWaitForSingleObject" : "KeWaitForMultipleObjects";
    for (ULONG i = 0; i < count; i++) CheckObject(objects[i], caller);
    if (type == WaitAny) {
        for (ULONG i = 0; i < count; i++) {
            auto* h = static_cast<PDISPATCHER_HEADER>(objects[i]);
            // The lowest signalled index wins and only that object is taken; the others keep their
            // state.
            if (IsSignalledFor(h, thread)) return (Satisfy(h, thread) ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + i;
        }
    } else {
        // All objects are tested before any is taken, so a WaitAll that is only partly ready
        // changes nothing.
        bool all = true;
        for (ULONG i = 0; i < count && all; i++) all = IsSignalledFor(static_cast<PDISPATCHER_HEADER>(objects[i]), thread);
        if (all) return SatisfyAll(count, objects, thread);
    }
    if (timeout && timeout->QuadPart == 0) return STATUS_TIMEOUT;
    // The lock has been held since the tests above, so no signal can slip in between finding the
    // objects unready and linking the blocks.
    for (ULONG i = 0; i < count; i++) {
        blocks[i].Thread = thread;
        blocks[i].Object = objects[i];
        blocks[i].NextWaitBlock = (i + 1 < count) ? &blocks[i + 1] : &blocks[0];
        blocks[i].WaitKey = static_cast<USHORT>(i);
        blocks[i].WaitType = static_cast<UCHAR>(type);
        blocks[i].BlockState = 0;
        InsertTailList(&static_cast<PDISPATCHER_HEADER>(objects[i])->WaitListHead, &blocks[i].WaitListEntry);
    }
    thread->WaitBlocks = blocks;
    thread->WaitCount = count;
    thread->Waiting = true;
    while (thread->Waiting) {
        if (!timeout) {
            thread->WakeUp.wait(guard);
        } else if (thread->WakeUp.wait_until(guard, deadline) == std::cv_status::timeout && thread->Waiting) {
            // Reached only if the wait is still pending when time runs out. A waker that got the
            // lock first has already cleared Waiting, unlinked the blocks and taken the objects,
            // and its status must stand or those objects would be lost.
            for (ULONG i = 0; i < count; i++) RemoveEntryList(&blocks[i].WaitListEntry);
            thread->Waiting = false;
            thread->WaitStatus = STATUS_TIMEOUT;
        }
    }
    thread->WaitBlocks = NULL;
    thread->WaitCount = 0;
    return thread->WaitStatus;
}

void ThreadEnded(PKTHREAD thread, bool abandon) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    while (abandon && !IsListEmpty(&thread->MutantList)) {
        auto* m = CONTAINING_RECORD(RemoveHeadList(&thread->MutantList), KMUTANT, MutantListEntry);
        m->OwnerThread = NULL;
        m->Abandoned = TRUE;
        // The state is forced to 1 whatever the recursion depth; a mutex acquired three times
        // stood at -2. A waiter may take it inside this call, and Satisfy then links the same
        // entry into the new owner's list, so it must already be off this one.
        Signal(&m->Header, 1);
    }
    Signal(&thread->Header, 1);
}

}  // namespace simkm::kernel

bool simkm::HasWaiters(PVOID object) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return !IsListEmpty(&static_cast<PDISPATCHER_HEADER>(object)->WaitListHead);
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    UCHAR type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    InitializeHeader(&Event->Header, type, sizeof(KEVENT) / sizeof(LONG), State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    std::lock_guard<std::mutex> guard(DispatcherLock());
    CheckObject(Event, "KeSetEvent");
    // Waiters that this event could satisfy were released when it was set, so a second set has
    // nobody to wake.
    if (Event->Header.SignalState != 0) return Event->Header.SignalState;
    return Signal(&Event->Header, 1);
}

LONG KeResetEvent(PRKEVENT Event) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    std::lock_guard<std::mutex> guard(DispatcherLock());
    LONG old = Event->Header.SignalState;
    // Threads released by an earlier set stay released, because their waits were satisfied at that
    // time.
    Event->Header.SignalState = 0;
    return old;
}

VOID KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return Event->Header.SignalState;
}

LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    RequireIrqlAtMost(DISPATCH_LEVEL, "KePulseEvent");
    std::lock_guard<std::mutex> guard(DispatcherLock());
    CheckObject(Event, "KePulseEvent");
    LONG old = Event->Header.SignalState;
    // Signal releases the waiters that can go now, and the state drops to 0 before the lock is
    // given up, so a thread that arrives later blocks. If the event was already set, the pulse
    // only resets it.
    if (old == 0) Signal(&Event->Header, 1);
    Event->Header.SignalState = 0;
    return old;
}

// ---------------------------------------------------------------------------
// Mutexes
// ---------------------------------------------------------------------------
VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    UNREFERENCED_PARAMETER(Level);
    InitializeHeader(&Mutex->Header, MutantObject, sizeof(KMUTEX) / sizeof(LONG), 1);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = NULL;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Wait);
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    PKTHREAD thread = CurrentThread();
    std::unique_lock<std::mutex> guard(DispatcherLock());
    CheckObject(Mutex, "KeReleaseMutex");
    PKTHREAD owner = Mutex->OwnerThread;
    if (owner != thread) {
        // The lock is dropped before Stop; the owner was read into a local beforehand, so the
        // message does not need it.
        guard.unlock();
        Stop(simkm::verifier::MutexNotOwned, "KeReleaseMutex of %p by thread %u; %s", static_cast<void*>(Mutex),
             thread->Id, owner ? "another thread owns it" : "nobody owns it");
    }
    LONG old = Mutex->Header.SignalState;
    Mutex->Header.SignalState = old + 1;
    // Only the outermost release frees the mutex: from -1 the state goes to 0 and the owner keeps
    // it, from 0 it goes to 1. Owner and list entry are cleared before WaitTest, which may hand
    // both to the next waiter at once.
    if (old + 1 == 1) {
        Mutex->OwnerThread = NULL;
        RemoveEntryList(&Mutex->MutantListEntry);
        WaitTest(&Mutex->Header);
    }
    return old;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return Mutex->Header.SignalState;
}

// ---------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------
VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    InitializeHeader(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE) / sizeof(LONG), Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    std::unique_lock<std::mutex> guard(DispatcherLock());
    CheckObject(Semaphore, "KeReleaseSemaphore");
    LONG old = Semaphore->Header.SignalState;
    LONG limit = Semaphore->Limit;
    // Written as a subtraction so that old + Adjustment cannot overflow. With a limit of 5 and a
    // count of 4, releasing 2 fails because 4 > 3, and the count is left unchanged.
    if (Adjustment <= 0 || old > limit - Adjustment) {
        guard.unlock();
        Stop(simkm::verifier::SemaphoreLimitExceeded, "KeReleaseSemaphore of %p by %d with count %d and limit %d",
             static_cast<void*>(Semaphore), Adjustment, old, limit);
    }
    Signal(&Semaphore->Header, old + Adjustment);
    return old;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return Semaphore->Header.SignalState;
}

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    CheckWaitIrql(Timeout, "KeWaitForSingleObject");
    KWAIT_BLOCK block;
    return WaitObjects(1, &Object, WaitAny, Timeout, &block);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    CheckWaitIrql(Timeout, "KeWaitForMultipleObjects");
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray))
        KeBugCheckEx(0x0C, Count, reinterpret_cast<ULONG_PTR>(WaitBlockArray), 0, 0);
    // WaitObjects treats whatever is not WaitAny as WaitAll, so other values have to be stopped
    // here.
    if (WaitType != WaitAny && WaitType != WaitAll)
        Stop(simkm::verifier::AssertionFailed, "KeWaitForMultipleObjects with wait type %d", WaitType);
    // Can live on this stack because WaitObjects returns only after the blocks are unlinked.
    KWAIT_BLOCK local[THREAD_WAIT_OBJECTS];
    return WaitObjects(Count, Object, WaitType, Timeout, WaitBlockArray ? WaitBlockArray : local);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    CheckWaitIrql(Interval, "KeDelayExecutionThread");
    if (!Interval || Interval->QuadPart == 0) {
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    // Nothing else can reach this event, so the wait ends only by its time-out; that
    // STATUS_TIMEOUT is the expected result and becomes STATUS_SUCCESS.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    PVOID object = &never;
    KWAIT_BLOCK block;
    WaitObjects(1, &object, WaitAny, Interval, &block);
    return STATUS_SUCCESS;
}
