// Timers: a KTIMER is plain driver memory linked, while set, into one list
// ordered by due time (interrupt time). One timer thread expires them under the
// dispatcher lock: it signals the timer and queues its DPC.
#include "kernel_private.h"

using namespace simkm::kernel;
using simkm::verifier::Stop;

namespace {

// The list is kept sorted by DueTime with the earliest at the head, so the timer thread looks only
// at the first entry.
struct TimerState {  // guarded by the dispatcher lock
    LIST_ENTRY active;
    std::condition_variable wake;
    bool stopping = false;
    TimerState() { InitializeListHead(&active); }
};

TimerState& Timers() {
    static TimerState* state = new TimerState;
    return *state;
}

PKTIMER TimerOf(PLIST_ENTRY e) { return CONTAINING_RECORD(e, KTIMER, TimerListEntry); }

// Walks past timers due at the same time or earlier, so equal due times expire in the order they
// were set. If the walk reaches the list head, the insertion lands at the tail.
void Insert(TimerState& s, PKTIMER timer) {
    PLIST_ENTRY e = s.active.Flink;
    while (e != &s.active && TimerOf(e)->DueTime.QuadPart <= timer->DueTime.QuadPart) e = e->Flink;
    InsertTailList(e, &timer->TimerListEntry);  // before e
    // Mirrors list membership and must change along with the links: KeSetTimerEx and KeCancelTimer
    // trust it when deciding whether to unlink.
    timer->Header.Inserted = 1;
}

void Remove(PKTIMER timer) {
    RemoveEntryList(&timer->TimerListEntry);
    timer->Header.Inserted = 0;
}

// Compares addresses and reads nothing from the timer passed in, so it also works on memory that
// was never initialised.
bool IsActive(TimerState& s, PKTIMER timer) {
    for (PLIST_ENTRY e = s.active.Flink; e != &s.active; e = e->Flink)
        if (TimerOf(e) == timer) return true;
    return false;
}

// With the dispatcher lock held.
void Expire(TimerState& s, PKTIMER timer, ULONGLONG now) {
    // Unlinked before DueTime changes, since the list has to stay sorted.
    Remove(timer);
    if (timer->Period > 0) {
        // Period is in milliseconds and becomes 100 ns units. The next due time counts from the
        // last one, not from now, so late wake-ups don't add up. With due 1000000, a period of 10
        // ms and now at 1250000, the steps are 1100000, 1200000 and 1300000, and the last is used.
        ULONGLONG period = static_cast<ULONGLONG>(timer->Period) * 10000;
        ULONGLONG due = timer->DueTime.QuadPart + period;
        while (due <= now) due += period;  // missed periods are skipped, not replayed
        timer->DueTime.QuadPart = due;
        Insert(s, timer);
    }
    timer->Header.SignalState = 1;
    WaitTest(&timer->Header);
    if (timer->Dpc) {
        // The DPC receives the expiry time as two halves. The high half passes through ULONG so
        // that it isn't sign-extended into a 64-bit pointer.
        LARGE_INTEGER when;
        when.QuadPart = static_cast<LONGLONG>(now);
        KeInsertQueueDpc(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(when.LowPart)),
                         reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(when.HighPart))));
    }
}

// Holds the dispatcher lock except while waiting. Each wake-up re-reads the head and the clock,
// because a timer may have been set or cancelled meanwhile and wake-ups can be spurious.
void RunTimers(PVOID) {
    TimerState& s = Timers();
    std::unique_lock<std::mutex> guard(DispatcherLock());
    while (!s.stopping) {
        if (IsListEmpty(&s.active)) {
            s.wake.wait(guard);
            continue;
        }
        PKTIMER first = TimerOf(s.active.Flink);
        ULONGLONG now = InterruptTime();
        if (first->DueTime.QuadPart > now) {
            // Due times are in 100 ns units, so 500 units ahead sleeps 50000 ns. KeSetTimerEx cuts
            // the sleep short if an earlier timer arrives.
            s.wake.wait_for(guard, std::chrono::nanoseconds((first->DueTime.QuadPart - now) * 100));
            continue;
        }
        Expire(s, first, now);
    }
    while (!IsListEmpty(&s.active)) Remove(TimerOf(s.active.Flink));
}

}  // namespace

namespace simkm::kernel {

void StartTimerThread() {
    {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        // Cleared before the thread starts; a flag left from an earlier stop would make RunTimers
        // exit at once.
        Timers().stopping = false;
    }
    StartSystemThread(NewSystemThreadObject(RunTimers, nullptr), true);
}

void StopTimerThread() {
    // Only asks the thread to end. Setting the flag under the lock means RunTimers can't miss it
    // between its test and its wait. Joining is left to JoinSystemThreads.
    std::lock_guard<std::mutex> guard(DispatcherLock());
    Timers().stopping = true;
    Timers().wake.notify_all();
}

// Stops if a block being freed holds an active timer or the DPC of one, since expiry would then
// touch freed memory. The range is half-open and each object is judged by its start address.
void CheckTimersInRange(const void* start, SIZE_T size) {
    auto* begin = static_cast<const UCHAR*>(start);
    auto inside = [&](const void* p) {
        auto* q = static_cast<const UCHAR*>(p);
        return q >= begin && q < begin + size;
    };
    TimerState& s = Timers();
    std::unique_lock<std::mutex> guard(DispatcherLock());
    for (PLIST_ENTRY e = s.active.Flink; e != &s.active; e = e->Flink) {
        PKTIMER timer = TimerOf(e);
        if (inside(timer) || (timer->Dpc && inside(timer->Dpc))) {
            guard.unlock();
            Stop(simkm::verifier::PoolFreedWithActiveTimer, "memory at %p freed with the active KTIMER %p%s", start,
                 static_cast<void*>(timer), inside(timer) ? " in it" : " pointing at a KDPC in it");
        }
    }
}

void CheckFreedRange(const void* start, SIZE_T size) {
    CheckTimersInRange(start, size);
    CheckDpcsInRange(start, size);
}

}  // namespace simkm::kernel

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        // Searches the list instead of reading Inserted, which may hold anything in fresh memory.
        // Clearing the links of an active timer would break the list.
        if (IsActive(Timers(), Timer)) KeBugCheckEx(0xC7, 0, reinterpret_cast<ULONG_PTR>(Timer), 0, 0);
    }
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Signalling = 0;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.Inserted = 0;
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = NULL;
    Timer->Dpc = NULL;
    Timer->Processor = 0;
    Timer->Period = 0;
}

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    RequireBooted("KeSetTimer");
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimer");
    // A relative time counts from here, before any wait for the dispatcher lock.
    ULONGLONG due = DueInterruptTime(DueTime.QuadPart);
    TimerState& s = Timers();
    std::lock_guard<std::mutex> guard(DispatcherLock());
    // Initialisation points this link at the list head itself, so null reveals zeroed memory that
    // was never set up.
    if (!Timer->Header.WaitListHead.Flink)
        Stop(simkm::verifier::AssertionFailed, "KeSetTimer of %p, which was never initialised",
             static_cast<void*>(Timer));
    BOOLEAN wasSet = Timer->Header.Inserted != 0;
    // Setting an active timer again moves it. Inserting without the removal would link the same
    // entry twice.
    if (wasSet) Remove(Timer);
    Timer->Header.SignalState = 0;
    Timer->DueTime.QuadPart = due;
    // Zero marks a one-shot timer, and negative periods are treated the same way.
    Timer->Period = Period > 0 ? Period : 0;
    Timer->Dpc = Dpc;
    Timer->Processor = KeGetCurrentProcessorNumber();
    Insert(s, Timer);
    // The new timer may be due before the one RunTimers is sleeping for.
    s.wake.notify_all();
    return wasSet;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    std::lock_guard<std::mutex> guard(DispatcherLock());
    // FALSE covers both a timer that was never set and a one-shot that has expired. Cancelling
    // leaves the signal state alone and doesn't recall a DPC that is already queued.
    if (!Timer->Header.Inserted) return FALSE;
    Remove(Timer);
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return Timer->Header.SignalState != 0;
}
