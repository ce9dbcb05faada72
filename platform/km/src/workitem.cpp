// Work items: run at PASSIVE_LEVEL on the system worker threads. A queued item
// holds a reference on its device object until its routine has returned.
#include "kernel_private.h"

#include <atomic>

using namespace simkm::kernel;
using simkm::verifier::Stop;

// Once the item has been allocated, Queued is guarded by the queue lock. It is true only while the
// item is linked in the queue, not while its routine runs.
struct _IO_WORKITEM {
    LIST_ENTRY Entry;
    PDEVICE_OBJECT DeviceObject;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
    bool Queued;
};

namespace {

constexpr ULONG kWorkerInvalid = 0xE4;
constexpr ULONG kWorkerReturnedAtBadIrql = 0xE1;

// The queue is drained when items is empty and running is zero. Both are needed, because an item
// leaves the list before its routine starts.
struct WorkQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    LIST_ENTRY items;
    unsigned running = 0;
    bool stopping = false;
    WorkQueue() { InitializeListHead(&items); }
};

WorkQueue& Work() {
    static WorkQueue* queue = new WorkQueue;
    return *queue;
}

// Catches a routine that leaks a raised IRQL or a spin lock, which the worker would otherwise
// carry into the next item.
void CheckAfterRoutine(PIO_WORKITEM_ROUTINE routine) {
    if (tls.irql != PASSIVE_LEVEL || tls.spinLocks)
        KeBugCheckEx(kWorkerReturnedAtBadIrql, reinterpret_cast<ULONG_PTR>(routine), tls.irql, tls.spinLocks, 0);
}

void RunWorker(PVOID) {
    WorkQueue& q = Work();
    std::unique_lock<std::mutex> guard(q.lock);
    for (;;) {
        // The predicate is tested before sleeping, so an item queued while this worker was busy is
        // picked up without a new notification.
        q.wake.wait(guard, [&] { return q.stopping || !IsListEmpty(&q.items); });
        // Reached with an empty list only when stopping, so items already queued still run before
        // the worker exits.
        if (IsListEmpty(&q.items)) break;
        auto* item = CONTAINING_RECORD(RemoveHeadList(&q.items), IO_WORKITEM, Entry);
        item->Queued = false;  // the routine may queue it again, or free it
        // Everything needed later is copied while the lock is held, because the routine may free
        // the item.
        PDEVICE_OBJECT device = item->DeviceObject;
        PIO_WORKITEM_ROUTINE routine = item->Routine;
        PVOID context = item->Context;
        // Raised before the lock is dropped, so DrainWorkItems can't find an empty list and no
        // running work while this routine is about to start.
        q.running++;
        guard.unlock();
        routine(device, context);
        CheckAfterRoutine(routine);
        // Drops the reference taken by IoQueueWorkItem. It comes before running is lowered, so the
        // references are gone when DrainWorkItems returns.
        ObfDereferenceObject(device);
        guard.lock();
        q.running--;
        if (q.running == 0 && IsListEmpty(&q.items)) q.idle.notify_all();
    }
}

}  // namespace

namespace simkm::kernel {

void StartWorkerThreads(unsigned count) {
    {
        std::lock_guard<std::mutex> guard(Work().lock);
        // Reset first, or workers started after an earlier stop would exit as soon as they found
        // the list empty.
        Work().stopping = false;
    }
    for (unsigned i = 0; i < count; i++) StartSystemThread(NewSystemThreadObject(RunWorker, nullptr), true);
}

void DrainWorkItems() {
    WorkQueue& q = Work();
    std::unique_lock<std::mutex> guard(q.lock);
    // Also covers work queued by a running routine: that item is in the list before running goes
    // down.
    q.idle.wait(guard, [&] { return q.running == 0 && IsListEmpty(&q.items); });
}

void StopWorkerThreads() {
    WorkQueue& q = Work();
    std::lock_guard<std::mutex> guard(q.lock);
    q.stopping = true;
    // All sleeping workers must see the flag, so one notification isn't enough.
    q.wake.notify_all();
}

}  // namespace simkm::kernel

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    auto* item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), 'kWoI'));
    if (!item) return NULL;
    InitializeListHead(&item->Entry);
    // No reference is taken yet, so the caller must keep the device alive until the item is
    // queued.
    item->DeviceObject = DeviceObject;
    item->Routine = NULL;
    item->Context = NULL;
    item->Queued = false;
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    {
        std::unique_lock<std::mutex> guard(Work().lock);
        // A routine may free its own item, since RunWorker has cleared Queued by then. Freeing a
        // queued item would leave the list pointing into freed memory.
        if (IoWorkItem->Queued) {
            guard.unlock();
            Stop(simkm::verifier::BadPoolCaller, "IoFreeWorkItem of %p while it is queued",
                 static_cast<void*>(IoWorkItem));
        }
    }
    ExFreePoolWithTag(IoWorkItem, 'kWoI');
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
    // All queue types share one list, served first in, first out.
    UNREFERENCED_PARAMETER(QueueType);
    RequireBooted("IoQueueWorkItem");
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
    WorkQueue& q = Work();
    std::lock_guard<std::mutex> guard(q.lock);
    // Linking an entry that is already in the list would corrupt it.
    if (IoWorkItem->Queued) KeBugCheckEx(kWorkerInvalid, reinterpret_cast<ULONG_PTR>(IoWorkItem), 0, 0, 0);
    // Taken before the item becomes visible to a worker, which drops it after the routine. The
    // lock keeps workers from seeing a half-filled item.
    ObfReferenceObject(IoWorkItem->DeviceObject);
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    IoWorkItem->Queued = true;
    InsertTailList(&q.items, &IoWorkItem->Entry);
    q.wake.notify_one();
}
