// Sending and completing IRPs: IofCallDriver, IofCompleteRequest with its
// completion routines, IoSetCompletionRoutineEx and cancellation.
#include "irp_private.h"

#include <unordered_map>

using namespace simkm::kernel;
using simkm::verifier::Stop;

namespace {

// One IofCallDriver. A dispatch routine may answer STATUS_PENDING before the
// mark on its stack location is set (a completion routine propagates it
// later), so the check happens when completion leaves the location, or at
// once when completion already has. The frame keeps what the check needs
// without touching an IRP that may be gone.
struct CallFrame {
    PIRP irp;
    const char* driver;
    UCHAR major;
    bool completed = false;  // completion has left the location
    bool marked = false;     // the location was marked pending when it was left
    bool deferred = false;   // the dispatch routine answered STATUS_PENDING first
};

// Frames are keyed by the address of their stack location. One location can carry several at a
// time: a completion routine may send the IRP down again before the first IofCallDriver has
// returned.
struct Frames {
    std::mutex lock;
    std::unordered_multimap<PIO_STACK_LOCATION, CallFrame*> active;
};

Frames& TheFrames() {
    static Frames* frames = new Frames;
    return *frames;
}

[[noreturn]] void PendingNotMarked(const CallFrame& frame) {
    Stop(simkm::verifier::PendingWithoutMark,
         "dispatch routine of %s returned STATUS_PENDING for IRP %p (major function 0x%x) without IoMarkIrpPending",
         frame.driver, static_cast<void*>(frame.irp), frame.major);
}

// The key alone may match frames of other sends through the same location, so the frame pointer
// decides. The caller holds the lock.
void Erase(Frames& f, PIO_STACK_LOCATION sp, CallFrame* frame) {
    auto range = f.active.equal_range(sp);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == frame) {
            f.active.erase(it);
            return;
        }
    }
}

// Runs as completion steps out of sp, while its Control flags are still intact. A deferred frame
// is deleted here because its IofCallDriver has already returned; the others are left for EndCall
// to delete.
void RecordLeaving(PIO_STACK_LOCATION sp) {
    CallFrame violation{};
    bool violated = false;
    {
        Frames& f = TheFrames();
        std::lock_guard<std::mutex> guard(f.lock);
        auto range = f.active.equal_range(sp);
        for (auto it = range.first; it != range.second;) {
            CallFrame* frame = it->second;
            // This frame belongs to an earlier send through the location whose call has not
            // returned yet. Its recorded mark must not be overwritten by the later pass.
            if (frame->completed) {
                ++it;
                continue;
            }
            frame->completed = true;
            frame->marked = (sp->Control & SL_PENDING_RETURNED) != 0;
            if (!frame->deferred) {
                ++it;
                continue;
            }
            if (!frame->marked) {
                // Copied so that the report can be made after the frame is deleted and the lock
                // released.
                violation = *frame;
                violated = true;
            }
            delete frame;
            it = f.active.erase(it);
        }
    }
    if (violated) PendingNotMarked(violation);
}

CallFrame* BeginCall(PIO_STACK_LOCATION sp, PIRP irp, const char* driver, UCHAR major) {
    auto* frame = new CallFrame{irp, driver, major};
    Frames& f = TheFrames();
    std::lock_guard<std::mutex> guard(f.lock);
    f.active.emplace(sp, frame);
    return frame;
}

// Uses sp only as a lookup key and never reads through it, because the IRP may have been freed
// during the dispatch call.
void EndCall(PIO_STACK_LOCATION sp, CallFrame* frame, NTSTATUS status) {
    CallFrame copy{};
    {
        Frames& f = TheFrames();
        std::lock_guard<std::mutex> guard(f.lock);
        // Completion has not left the location yet, so the frame stays in the map and
        // RecordLeaving, or ForgetIrpFrames, takes over deleting it.
        if (status == STATUS_PENDING && !frame->completed) {
            frame->deferred = true;  // checked when completion leaves the location
            return;
        }
        Erase(f, sp, frame);
        copy = *frame;
        delete frame;
    }
    // Completion came first, so the mark it recorded is final. Another status than STATUS_PENDING
    // is not checked here.
    if (status == STATUS_PENDING && !copy.marked) PendingNotMarked(copy);
}

// The cancel flag counts independently of the status: a cancelled IRP that still completes with
// success runs a routine registered for cancel alone.
bool WantsRoutine(PIRP irp, PIO_STACK_LOCATION sp) {
    if (!sp->CompletionRoutine) return false;
    NTSTATUS status = irp->IoStatus.Status;
    return (NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_SUCCESS)) ||
           (!NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_ERROR)) ||
           (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && (sp->Control & SL_INVOKE_ON_CANCEL));
}

// Keeps an old routine and context from being used again if the IRP is later sent through this
// location without setting new ones.
void ClearLocation(PIO_STACK_LOCATION sp) {
    sp->Control = 0;
    sp->CompletionRoutine = NULL;
    sp->Context = NULL;
}

void CheckCompletable(PIRP irp) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    void* p = irp;
    if (irp->Type != IO_TYPE_IRP)
        Stop(simkm::verifier::IrpCompletedTwice, "IoCompleteRequest of %p, which is not an IRP (completed and freed?)",
             p);
    // With StackCount 2 an unsent IRP stands at location 3. A finished completion leaves it at 4,
    // which is how a second one is recognised.
    if (irp->CurrentLocation > irp->StackCount + 1)
        Stop(simkm::verifier::IrpCompletedTwice, "IRP %p completed again after its completion had finished", p);
    IrpRecord* record = RecordOfIrp(irp);
    if (record && record->state.load() != IrpState::Sent)
        Stop(simkm::verifier::IrpCompletedTwice, "IRP %p completed while it is back with the driver that sent it", p);
    if (irp->IoStatus.Status == STATUS_PENDING)
        Stop(simkm::verifier::AssertionFailed, "IRP %p completed with STATUS_PENDING", p);
    // IoCancelIrp may be exchanging the routine on another thread right now.
    if (ReadPointerNoFence(reinterpret_cast<PVOID const volatile*>(&irp->CancelRoutine)) != NULL)
        Stop(simkm::verifier::AssertionFailed, "IRP %p completed with its cancel routine still set", p);
}

// Past the top location nobody stopped completion: the I/O manager's part.
void FinishIrp(PIRP irp) {
    IrpRecord* record = RecordOfIrp(irp);
    if (record && record->threaded) {
        FinishThreadedIrp(irp);
        return;
    }
    Stop(simkm::verifier::OrphanIrpCompleted,
         "IRP %p completed past its top stack location; no completion routine returned "
         "STATUS_MORE_PROCESSING_REQUIRED to take it back",
         static_cast<void*>(irp));
}

struct CompletionEx {
    PIO_COMPLETION_ROUTINE routine;
    PVOID context;
    PDEVICE_OBJECT device;
};

constexpr ULONG kCompletionExTag = 'xCoI';  // "IoCx"

NTSTATUS CompleteEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    // Copied out and freed before the call, so nothing here depends on the context or the IRP
    // after the driver's routine has run.
    CompletionEx ex = *static_cast<CompletionEx*>(Context);
    ExFreePoolWithTag(Context, kCompletionExTag);
    NTSTATUS status = ex.routine(DeviceObject, Irp, ex.context);
    // Dropped only after the routine returns, so the reference taken at registration covers the
    // device object while the routine uses it.
    ObfDereferenceObject(ex.device);
    return status;
}

KSPIN_LOCK cancelLock = 0;

}  // namespace

namespace simkm::kernel {

void ForgetIrpFrames(PIRP irp) {
    Frames& f = TheFrames();
    std::lock_guard<std::mutex> guard(f.lock);
    // The stack locations lie directly behind the IRP in memory.
    auto* first = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    for (CCHAR i = 0; i < irp->StackCount; i++) {
        auto range = f.active.equal_range(first + i);
        for (auto it = range.first; it != range.second;) {
            // Frames not deferred still belong to an IofCallDriver that is running, and EndCall
            // will delete them; freeing them here would leave it a dangling pointer.
            if (it->second->deferred) {
                delete it->second;
                it = f.active.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace simkm::kernel

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    if (Irp->Type != IO_TYPE_IRP)
        Stop(simkm::verifier::AssertionFailed, "IoCallDriver with %p, which is not an IRP", static_cast<void*>(Irp));
    IrpRecord* record = RecordOfIrp(Irp);
    if (record && record->state.load() == IrpState::WithOwner) {
        // Remembered before the location moves down, so completion can tell when it leaves the
        // first driver's location. The state must be Sent before dispatch, since the driver may
        // complete the IRP inside it.
        record->sendLocation = Irp->CurrentLocation;
        record->state.store(IrpState::Sent);
    }
    // Locations count down to 1. An IRP with StackCount 1 starts at 2 and goes to 1 on the first
    // send; forwarding it again from there stops here.
    if (Irp->CurrentLocation <= 1)
        Stop(simkm::verifier::IrpStackExhausted, "IoCallDriver of IRP %p (stack size %d) to %p: no stack location left",
             static_cast<void*>(Irp), Irp->StackCount, static_cast<void*>(DeviceObject));
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    sp->DeviceObject = DeviceObject;
    UCHAR major = sp->MajorFunction;
    if (major > IRP_MJ_MAXIMUM_FUNCTION)
        Stop(simkm::verifier::AssertionFailed, "IoCallDriver of IRP %p with major function 0x%x",
             static_cast<void*>(Irp), major);
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[major];
    // Registered before dispatch, because completion may leave the location inside that call and
    // has to find the frame.
    CallFrame* frame = BeginCall(sp, Irp, DriverShortName(DeviceObject->DriverObject), major);
    NTSTATUS status = dispatch(DeviceObject, Irp);
    EndCall(sp, frame, status);
    return status;
}

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    UNREFERENCED_PARAMETER(PriorityBoost);
    CheckCompletable(Irp);
    IrpRecord* record = RecordOfIrp(Irp);
    for (;;) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
        CHAR level = Irp->CurrentLocation;
        if (level > Irp->StackCount) break;
        // Steps up before the routine runs, so that the routine finds the location of the driver
        // that registered it as the current one. sp still points to the location being left.
        IoSkipCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) != 0;
        RecordLeaving(sp);
        // An IRP sent from location 3 reaches its first driver at 2, so leaving 2 gives it back to
        // the sender. This comes before the routine runs, so that the sender may send it again
        // from there.
        if (record && level == record->sendLocation - 1) record->state.store(IrpState::WithOwner);
        if (WantsRoutine(Irp, sp)) {
            PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
            PVOID context = sp->Context;
            ClearLocation(sp);
            // A sender that has no stack location of its own gets NULL, since reading above the
            // top location would run past the IRP.
            PDEVICE_OBJECT device =
                Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : NULL;
            // The routine may have freed or resent the IRP, so it must not be touched after this
            // answer.
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else {
            // Without a routine to pass the pending mark on, it is copied up here. The bound keeps
            // the mark from being written past the top location; when a routine does run, passing
            // the mark on is left to it.
            if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) IoMarkIrpPending(Irp);
            ClearLocation(sp);
        }
    }
    IoSkipCurrentIrpStackLocation(Irp);  // past the top, as a second completion will see
    FinishIrp(Irp);
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel) {
    auto* ex = static_cast<CompletionEx*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CompletionEx), kCompletionExTag));
    if (!ex) return STATUS_INSUFFICIENT_RESOURCES;
    ex->routine = CompletionRoutine;
    ex->context = Context;
    ex->device = DeviceObject;
    // Taken before the routine is set, to be given back in CompleteEx.
    ObfReferenceObject(DeviceObject);
    IoSetCompletionRoutine(Irp, CompleteEx, ex, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
    return STATUS_SUCCESS;
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql) { *Irql = KeAcquireSpinLockRaiseToDpc(&cancelLock); }

VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&cancelLock, Irql); }

BOOLEAN IoCancelIrp(PIRP Irp) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set before the routine is exchanged, so a driver that installs a cancel routine just too
    // late for the exchange can still see the flag afterwards.
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, NULL);
    // Nobody has offered a routine to call, so the request is only flagged and stays with its
    // driver.
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (Irp->CurrentLocation > Irp->StackCount + 1) KeBugCheckEx(0x48, reinterpret_cast<ULONG_PTR>(Irp), 0, 0, 0);
    // Tells the cancel routine which IRQL to restore when it releases the lock taken above.
    Irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);  // releases the cancel spin lock
    return TRUE;
}
