// The power manager: power IRPs and the device power sequence the machine
// runs (query, then set; after a failed query, a set for the unchanged state).
#include "pnpmanager_private.h"

namespace simkm::pnpmgr {

namespace {

// Carries one power request from PoRequestPowerIrp to PowerIrpDone, which deletes it. target holds
// a reference taken for the life of the request, and completion may be null.
struct PowerRequest {
    PDEVICE_OBJECT target;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
    RecordRef record;
};

NTSTATUS PowerIrpDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<PowerRequest*>(context);
    LogIrp(request->record, SentIrp{IRP_MJ_POWER, request->minor, request->state.DeviceState, irp->IoStatus.Status});
    if (request->completion)
        request->completion(request->target, request->minor, request->state, request->context, &irp->IoStatus);
    ObDereferenceObject(request->target);
    delete request;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

struct Wait {
    KEVENT done;
    NTSTATUS status;
};

// Status is stored before the event is set, because SendPowerAndWait may return and drop its Wait
// as soon as the event is signalled.
VOID WaitDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus) {
    auto* wait = static_cast<Wait*>(context);
    wait->status = ioStatus->Status;
    KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
}

}  // namespace

// Turns the asynchronous request into a blocking one. The Wait lives in this stack frame, so the
// function must not return between a pending request and WaitDone.
NTSTATUS SendPowerAndWait(const RecordRef& record, UCHAR minor, DEVICE_POWER_STATE state) {
    Wait wait;
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    wait.status = STATUS_PENDING;
    POWER_STATE ps;
    ps.DeviceState = state;
    NTSTATUS status = PoRequestPowerIrp(record->pdo, minor, ps, WaitDone, &wait, NULL);
    // Another status comes from a check made before the IRP was sent, so WaitDone will not run and
    // waiting would hang.
    if (status != STATUS_PENDING) return status;
    KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, NULL);
    return wait.status;
}

}  // namespace simkm::pnpmgr

using namespace simkm::pnpmgr;

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
        simkm::verifier::Stop(simkm::verifier::AssertionFailed, "PoCallDriver with IRP %p, which is not a power IRP",
                              static_cast<void*>(Irp));
    return IofCallDriver(DeviceObject, Irp);
}

VOID PoStartNextPowerIrp(PIRP Irp) {
    if (!Irp) simkm::verifier::Stop(simkm::verifier::AssertionFailed, "PoStartNextPowerIrp without an IRP");
}

// Records a device object's power state and returns the one before it. Without an earlier entry
// the answer is D0; for a system state it is the working state and nothing is stored.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    POWER_STATE previous;
    previous.DeviceState = PowerDeviceD0;
    if (Type == SystemPowerState) previous.SystemState = PowerSystemWorking;
    RecordRef r = RecordOfStack(DeviceObject);
    if (!r || Type != DevicePowerState) return previous;
    std::lock_guard<std::mutex> g(M().lock);
    auto it = r->objectPower.find(DeviceObject);
    if (it != r->objectPower.end()) previous = it->second;
    r->objectPower[DeviceObject] = State;
    return previous;
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    simkm::kernel::RequireIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp");
    if (Irp) *Irp = NULL;
    if (MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_SET_POWER) return STATUS_INVALID_PARAMETER_2;
    if (!DeviceObject) return STATUS_INVALID_PARAMETER_1;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ObReferenceObject(DeviceObject);
    auto* request = new PowerRequest{DeviceObject,       MinorFunction, PowerState,
                                     CompletionFunction, Context,       RecordOfStack(DeviceObject)};
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = simkm::kernel::CurrentThread();
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_POWER;
    sp->MinorFunction = MinorFunction;
    sp->Parameters.Power.Type = DevicePowerState;
    sp->Parameters.Power.State = PowerState;
    sp->Parameters.Power.ShutdownType = PowerActionNone;
    IoSetCompletionRoutine(irp, PowerIrpDone, request, TRUE, TRUE, TRUE);
    PoCallDriver(top, irp);
    ObDereferenceObject(top);
    return STATUS_PENDING;
}

namespace simkm::devices {

NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state, bool vetoQuery) {
    if (state <= PowerDeviceUnspecified || state >= PowerDeviceMaximum) return STATUS_INVALID_PARAMETER_2;
    return RunOnPnpThread("SetDevicePower", [pdo, state, vetoQuery]() -> NTSTATUS {
        RecordRef r;
        DEVICE_POWER_STATE current;
        {
            std::lock_guard<std::mutex> g(M().lock);
            r = RecordOfLocked(pdo);
            if (!r || !r->hasStack || r->state != DeviceState::Started) return STATUS_INVALID_DEVICE_STATE;
            current = r->power;
        }
        // The lock is dropped by now: drivers may call PoSetPowerState while they handle the IRP,
        // and it takes the same non-recursive mutex.
        NTSTATUS status = SendPowerAndWait(r, IRP_MN_QUERY_POWER, state);
        // The query still reaches the drivers; vetoQuery only turns their success into a failure,
        // which leads to the set below.
        if (NT_SUCCESS(status) && vetoQuery) status = STATUS_POWER_STATE_INVALID;
        if (!NT_SUCCESS(status)) {
            // Drivers that prepared for the new state learn here that the old one stays. In a
            // refused change from D0 to D3 they get a set for D0, and the caller gets the query's
            // status.
            SendPowerAndWait(r, IRP_MN_SET_POWER, current);
            return status;
        }
        status = SendPowerAndWait(r, IRP_MN_SET_POWER, state);
        // A failed set leaves r->power alone, so the next call still starts from the old state.
        if (NT_SUCCESS(status)) {
            std::lock_guard<std::mutex> g(M().lock);
            r->power = state;
        }
        return status;
    });
}

}  // namespace simkm::devices
