// DPCs: one thread per simulated processor, each at DISPATCH_LEVEL with its own
// queue. A KDPC is plain driver memory; DpcData names the queue it is in.
#include "kernel_private.h"

#include <atomic>
#include <memory>
#include <vector>

using namespace simkm::kernel;
using simkm::verifier::Stop;

namespace {

// One processor's pending DPCs and the condition variable its thread sleeps on. Its address must
// stay fixed, since the thread's context and the DpcData of queued KDPCs point to it.
struct DpcQueue {
    LIST_ENTRY list;
    std::condition_variable wake;
    ULONG processor = 0;
};

struct DpcState {
    std::mutex lock;  // guards every queue and every queued KDPC
    // Held by pointer so that growing the vector does not move a queue.
    std::vector<std::unique_ptr<DpcQueue>> queues;
    bool stopping = false;
    simkm::DpcTarget target = simkm::DpcTarget::RoundRobin;
    std::atomic<unsigned> nextTarget{0};
};

DpcState& Dpcs() {
    static DpcState* state = new DpcState;
    return *state;
}

std::atomic<ULONG> nextOrdinal{0};

// Falls back to 1 so that callers can safely use the result as a divisor.
ULONG ProcessorCount() { return KeNumberProcessors > 0 ? static_cast<ULONG>(KeNumberProcessors) : 1; }

// Number holds the target processor plus one, with 0 for no target. Number 3 means queue 2, or
// queue 0 when there are just two queues, since (3 - 1) % 2 is 0. Untargeted DPCs follow the
// configured policy.
DpcQueue* PickQueue(DpcState& s, PRKDPC dpc) {
    size_t count = s.queues.size();
    if (dpc->Number != 0) return s.queues[(dpc->Number - 1u) % count].get();
    if (s.target == simkm::DpcTarget::CurrentProcessor) return s.queues[KeGetCurrentProcessorNumber() % count].get();
    return s.queues[s.nextTarget.fetch_add(1) % count].get();
}

// With the DPC lock held.
void Enqueue(DpcQueue* q, PRKDPC dpc) {
    // A non-null DpcData is what marks the KDPC as queued, for both insertion and removal.
    dpc->DpcData = q;
    // High importance jumps the queue, so several such DPCs run in reverse order of insertion. Low
    // and medium importance are treated alike.
    if (dpc->Importance == HighImportance)
        InsertHeadList(&q->list, &dpc->DpcListEntry);
    else
        InsertTailList(&q->list, &dpc->DpcListEntry);
    q->wake.notify_one();
}

// A routine must return exactly as it was called, at DISPATCH_LEVEL and without spin locks, or the
// next DPC on this thread would inherit the wrong state. It takes the routine's address rather
// than the KDPC, which the routine may have freed.
void CheckAfterRoutine(PKDEFERRED_ROUTINE routine) {
    void* where = reinterpret_cast<void*>(routine);
    if (tls.spinLocks)
        Stop(simkm::verifier::ThreadExitHoldingLock, "DPC routine %p returned holding %u spin lock(s)", where,
             tls.spinLocks);
    if (tls.irql > DISPATCH_LEVEL)
        Stop(simkm::verifier::IrqlTooHigh, "DPC routine %p returned at IRQL %u", where, tls.irql);
    if (tls.irql < DISPATCH_LEVEL)
        Stop(simkm::verifier::IrqlNotGreaterOrEqual, "DPC routine %p returned at IRQL %u", where, tls.irql);
}

void RunQueue(PVOID context) {
    auto* q = static_cast<DpcQueue*>(context);
    DpcState& s = Dpcs();
    tls.dpcThread = true;
    tls.processor = q->processor;
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    std::unique_lock<std::mutex> guard(s.lock);
    for (;;) {
        // Testing the list as well as the flag means that DPCs queued before the stop still run.
        q->wake.wait(guard, [&] { return s.stopping || !IsListEmpty(&q->list); });
        if (IsListEmpty(&q->list)) break;  // stopping, and drained
        PRKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&q->list), KDPC, DpcListEntry);
        // Everything needed is copied under the lock. Once DpcData is cleared and the lock
        // released, another thread may queue the KDPC again with new arguments.
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID deferred = dpc->DeferredContext;
        PVOID argument1 = dpc->SystemArgument1;
        PVOID argument2 = dpc->SystemArgument2;
        dpc->DpcData = NULL;  // may be queued again while it runs, as on Windows
        // The routine runs unlocked so that it can queue or remove DPCs itself; those calls take
        // the same non-recursive lock.
        guard.unlock();
        routine(dpc, deferred, argument1, argument2);
        CheckAfterRoutine(routine);
        guard.lock();
    }
    guard.unlock();
    KeLowerIrql(old);
}

VOID FlushMarker(PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE); }

struct Marker {
    KDPC dpc;
    KEVENT done;
};

}  // namespace

namespace simkm::kernel {

void StartDpcThreads(unsigned processors, simkm::DpcTarget target) {
    DpcState& s = Dpcs();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.stopping = false;
        s.target = target;
        // This destroys the previous queues, so DPC threads from an earlier start must have left
        // RunQueue by now.
        s.queues.clear();
        for (unsigned p = 0; p < processors; p++) {
            auto q = std::make_unique<DpcQueue>();
            InitializeListHead(&q->list);
            q->processor = p;
            s.queues.push_back(std::move(q));
        }
    }
    // Threads start only after all queues exist, because PickQueue divides by the number of
    // queues.
    for (auto& q : s.queues) StartSystemThread(NewSystemThreadObject(RunQueue, q.get()), true);
}

// Only asks the threads to stop and does not wait for them. The flag is set under the lock, so a
// thread about to sleep cannot miss it.
void StopDpcThreads() {
    DpcState& s = Dpcs();
    std::lock_guard<std::mutex> guard(s.lock);
    s.stopping = true;
    for (auto& q : s.queues) q->wake.notify_all();
}

// Stops if a queued KDPC starts inside the half-open range from start to start + size. A DPC whose
// routine is already running has left its queue and is not found, so a routine may free its own
// KDPC.
void CheckDpcsInRange(const void* start, SIZE_T size) {
    auto* begin = static_cast<const UCHAR*>(start);
    DpcState& s = Dpcs();
    std::unique_lock<std::mutex> guard(s.lock);
    for (auto& q : s.queues) {
        for (PLIST_ENTRY e = q->list.Flink; e != &q->list; e = e->Flink) {
            auto* dpc = reinterpret_cast<const UCHAR*>(CONTAINING_RECORD(e, KDPC, DpcListEntry));
            if (dpc >= begin && dpc < begin + size) {
                guard.unlock();
                Stop(simkm::verifier::PoolFreedWithQueuedDpc, "memory at %p freed with the queued KDPC %p in it", start,
                     static_cast<const void*>(dpc));
            }
        }
    }
}

}  // namespace simkm::kernel

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    // Comes before the writes below, which would wipe the links of a KDPC that is still in a
    // queue.
    CheckDpcsInRange(Dpc, sizeof(KDPC));
    Dpc->Type = DPC_NORMAL_OBJECT;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = NULL;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = NULL;
    Dpc->DpcData = NULL;
}

// Threaded DPCs run as ordinary DPCs, as Windows does when they are disabled.
VOID KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    KeInitializeDpc(Dpc, DeferredRoutine, DeferredContext);
    Dpc->Type = DPC_THREADED_OBJECT;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    RequireBooted("KeInsertQueueDpc");
    DpcState& s = Dpcs();
    std::lock_guard<std::mutex> guard(s.lock);
    // An already queued DPC keeps the arguments of its first insertion, and the new ones are
    // dropped.
    if (Dpc->DpcData != NULL) return FALSE;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    Enqueue(PickQueue(s, Dpc), Dpc);
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    DpcState& s = Dpcs();
    std::lock_guard<std::mutex> guard(s.lock);
    // Also the answer for a DPC whose routine has started: it is no longer queued, and this call
    // does not wait for it to finish.
    if (Dpc->DpcData == NULL) return FALSE;
    RemoveEntryList(&Dpc->DpcListEntry);
    Dpc->DpcData = NULL;
    return TRUE;
}

// Stored plus one so that 0 can go on meaning no target; processor 0 becomes 1.
VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number) { Dpc->Number = static_cast<USHORT>(Number + 1); }

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = static_cast<UCHAR>(Importance); }

// Puts one marker at the tail of each queue and waits until all have run. As a queue is served
// from the head by one thread, DPCs queued before the marker have finished by then.
VOID KeFlushQueuedDpcs() {
    if (tls.irql >= DISPATCH_LEVEL)
        Stop(simkm::verifier::WaitAtDispatchLevel, "KeFlushQueuedDpcs at IRQL %u", tls.irql);
    if (!simkm::IsBooted()) return;
    DpcState& s = Dpcs();
    // Sized once and never grown, since the queues hold pointers into it. The markers may be
    // destroyed on return because each has been taken off its queue and RunQueue does not touch a
    // KDPC after its routine.
    std::vector<Marker> markers(s.queues.size());
    for (Marker& m : markers) {
        KeInitializeEvent(&m.done, NotificationEvent, FALSE);
        // Must be done before the lock is taken below, because KeInitializeDpc takes the same lock
        // through CheckDpcsInRange.
        KeInitializeDpc(&m.dpc, FlushMarker, &m.done);
        m.dpc.Importance = LowImportance;
    }
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // Bypasses PickQueue so that each queue gets exactly one marker.
        for (size_t i = 0; i < markers.size(); i++) Enqueue(s.queues[i].get(), &markers[i].dpc);
    }
    for (Marker& m : markers) KeWaitForSingleObject(&m.done, Executive, KernelMode, FALSE, NULL);
}

ULONG KeGetCurrentProcessorNumber() {
    if (tls.dpcThread) return tls.processor;
    // Ordinary threads get a number on first use and keep it, with 0 meaning none yet. With 4
    // processors, the thread with ordinal 6 reports processor (6 - 1) % 4 = 1.
    if (tls.ordinal == 0) tls.ordinal = nextOrdinal.fetch_add(1) + 1;
    return (tls.ordinal - 1) % ProcessorCount();
}

ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors) {
    ULONG count = ProcessorCount();
    // Shifting a 64-bit value by 64 or more is undefined, so a full mask is chosen separately. A
    // count of 4 gives (1 << 4) - 1 = 0xF.
    if (ActiveProcessors) *ActiveProcessors = count >= 64 ? ~KAFFINITY(0) : (KAFFINITY(1) << count) - 1;
    return count;
}
