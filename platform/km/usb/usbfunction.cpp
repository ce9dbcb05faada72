// The function PDOs: the bus driver's dispatch routines, the bus interface and
// the arrival of URBs from function drivers.
#include "usbinternal.h"

#include <simkm/verifier.h>

#include <cstddef>

namespace simkm::usb {
namespace {

// Valid only for the PDOs of this bus, whose extension holds a pointer to the Function rather than
// the Function itself.
Function* FunctionOf(PDEVICE_OBJECT device) { return static_cast<PdoExtension*>(device->DeviceExtension)->function; }

// The status comes back from the parameter, not from the IRP, which may already be freed when
// IoCompleteRequest returns. Callers must not touch the IRP afterwards.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---------------------------------------------------------------------------
// USB_BUS_INTERFACE_USBDI_V1
// ---------------------------------------------------------------------------

VOID InterfaceReference(PVOID context) { static_cast<Function*>(context)->references++; }

// Undoes one reference, including the one QueryInterface takes for the caller. The count is only a
// tally: nothing is released when it reaches zero.
VOID InterfaceDereference(PVOID context) { static_cast<Function*>(context)->references--; }

// Either output pointer may be NULL and is then skipped. The USB version is in BCD, and every
// speed below Super, full speed included, reports 0x0200.
VOID GetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION version, PULONG capabilities) {
    auto* function = static_cast<Function*>(context);
    if (version != NULL) {
        version->USBDI_Version = USBDI_VERSION;
        version->Supported_USB_Version = function->port->speed == Speed::Super ? 0x0300 : 0x0200;
    }
    if (capabilities != NULL) *capabilities = 0;
}

NTSTATUS QueryBusTime(PVOID context, PULONG currentFrame) {
    if (currentFrame == NULL) return STATUS_INVALID_PARAMETER;
    auto* function = static_cast<Function*>(context);
    *currentFrame = function->port->bus->CurrentFrame(function->port);
    return STATUS_SUCCESS;
}

// The refused calls still need real functions, because a client calls through the interface table
// without checking its entries.
NTSTATUS SubmitIsoOutUrb(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }

NTSTATUS QueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; }

BOOLEAN IsDeviceHighSpeed(PVOID context) {
    const Port* port = static_cast<Function*>(context)->port;
    // A negative option means no override; 0 forces FALSE and a positive value forces TRUE,
    // whatever the port's speed. Without an override, SuperSpeed answers TRUE as well.
    if (port->options.reportsHighSpeed >= 0) return port->options.reportsHighSpeed != 0;
    return port->speed == Speed::High || port->speed == Speed::Super;
}

// Nothing is written to the caller's buffer and no reference is taken until every check has
// passed, so a failed query leaves nothing to undo.
NTSTATUS QueryInterface(Function* function, PIO_STACK_LOCATION stack, NTSTATUS existing) {
    auto& query = stack->Parameters.QueryInterface;
    // An interface this bus does not know keeps the status the IRP came with, so that the query
    // looks unhandled rather than failed.
    if (query.InterfaceType == NULL || !IsEqualGUID(*query.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID))
        return existing;
    // A newer version or a larger buffer is accepted, but is still answered with the V1 table; the
    // Size and Version written below tell the caller what it got.
    if (query.Version < USB_BUSIF_USBDI_VERSION_1 || query.Size < sizeof(USB_BUS_INTERFACE_USBDI_V1))
        return STATUS_NOT_SUPPORTED;
    if (query.Interface == NULL) return STATUS_INVALID_PARAMETER;
    // The configured failure comes after the argument checks, so a malformed query still reports
    // its own error.
    if (!NT_SUCCESS(function->port->options.busInterfaceStatus)) return function->port->options.busInterfaceStatus;
    auto* bus = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(query.Interface);
    bus->Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    bus->Version = USB_BUSIF_USBDI_VERSION_1;
    // The callbacks cast their context straight back to Function*, so this must be the Function
    // and not the port or the PDO.
    bus->BusContext = function;
    bus->InterfaceReference = InterfaceReference;
    bus->InterfaceDereference = InterfaceDereference;
    bus->GetUSBDIVersion = GetUsbdiVersion;
    bus->QueryBusTime = QueryBusTime;
    bus->SubmitIsoOutUrb = SubmitIsoOutUrb;
    bus->QueryBusInformation = QueryBusInformation;
    bus->IsDeviceHighSpeed = IsDeviceHighSpeed;
    // As every bus driver does, the interface is handed out referenced.
    InterfaceReference(function);
    return STATUS_SUCCESS;
}

NTSTATUS QueryCapabilities(Function* function, PIO_STACK_LOCATION stack) {
    PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
    // The caller has to fill in Version and Size before sending the request; a zeroed structure is
    // refused.
    if (caps == NULL || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) return STATUS_INVALID_PARAMETER;
    caps->Removable = TRUE;
    caps->SurpriseRemovalOK = TRUE;
    // Functions on the same port report the same address and UI number, since both come from the
    // port id.
    caps->Address = function->port->id;
    caps->UINumber = function->port->id;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Only the working state maps to D0; S1 up to shutdown all map to D3. The entry for
    // PowerSystemUnspecified is left as the caller set it.
    for (int state = PowerSystemSleeping1; state <= PowerSystemShutdown; ++state)
        caps->DeviceState[state] = PowerDeviceD3;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Dispatch routines
// ---------------------------------------------------------------------------

// A PDO owns the status of the PnP requests it handles and leaves the status of
// the others as the request came; the state changes the PnP manager drives all
// succeed, since the bus keeps no per-function start state.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    Function* function = FunctionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_INTERFACE:
        status = QueryInterface(function, stack, status);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        status = QueryCapabilities(function, stack);
        break;
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    // Removal only reports success here. The PDO is not deleted in this routine, so it must not be
    // assumed gone once the IRP completes.
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    return CompleteWith(irp, status);
}

// No power state is recorded: set and query requests succeed at once, and other minor codes keep
// their incoming status.
NTSTATUS DispatchPower(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) status = STATUS_SUCCESS;
    return CompleteWith(irp, status);
}

// A PDO is the bottom of its stack, so there is no lower driver to pass the request to and it has
// to be completed here.
NTSTATUS DispatchSystemControl(PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, irp->IoStatus.Status); }

NTSTATUS DispatchUnsupported(PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST); }

// Both verifier checks come before the control code is looked at, so they cover every internal
// control request and not only URBs.
NTSTATUS DispatchInternalControl(PDEVICE_OBJECT device, PIRP irp) {
    ULONG held = verifier::HeldSpinLocks();
    // The IRP can be completed inside this call, and a completion routine that wants a spin lock
    // the caller still holds would then deadlock.
    if (held != 0)
        verifier::Stop(verifier::SpinLockHeldInCallDown, "a URB was sent to the USB stack with %u spin lock(s) held",
                       (unsigned)held);
    KIRQL irql = KeGetCurrentIrql();
    // DISPATCH_LEVEL itself is allowed, as completion routines commonly resubmit URBs there.
    if (irql > DISPATCH_LEVEL)
        verifier::Stop(verifier::IrqlTooHigh, "a URB was sent to the USB stack at IRQL %u", (unsigned)irql);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB)
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    Function* function = FunctionOf(device);
    return function->port->bus->Submit(function, irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
}

VOID CancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    // Submit stores the request in DriverContext before the cancel routine can be installed, so
    // the slot is filled whenever this runs.
    auto* request = static_cast<Request*>(irp->Tail.Overlay.DriverContext[0]);
    // The I/O manager enters with the cancel spin lock held. It is released before QueueCancel,
    // which takes a mutex and must not wait for it under a spin lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    // The bus does not complete the IRP before it has heard this, so the
    // request stays alive until the bus thread takes it.
    request->bus->QueueCancel(request);
}

// Does nothing, but has to exist: a driver without an unload routine cannot be unloaded.
VOID BusUnload(PDRIVER_OBJECT) {}

// Installs the cancel routine; false when the IRP was already cancelled.
bool MakeCancelable(Request* request) {
    // The routine is installed before Cancel is read; the other way round, a cancel arriving
    // between the two steps would go unnoticed.
    IoSetCancelRoutine(request->irp, CancelRoutine);
    request->cancelable = true;
    // Getting the routine back means it will never run, so the caller must handle the cancel
    // itself. Getting NULL back means the canceller has already claimed it; the result is then
    // true and the cancel arrives through QueueCancel.
    if (ReadBooleanNoFence(&request->irp->Cancel) && IoSetCancelRoutine(request->irp, NULL) != NULL) {
        request->cancelable = false;
        return false;
    }
    return true;
}

}  // namespace

NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every slot is filled first and the handled ones are replaced afterwards, so create, close
    // and the rest fail with STATUS_INVALID_DEVICE_REQUEST.
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) driver->MajorFunction[major] = DispatchUnsupported;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
    driver->DriverUnload = BusUnload;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Arrival of URBs
// ---------------------------------------------------------------------------

USHORT MinimumUrbLength(USHORT function) {
    // Smallest header Length that Submit accepts for a function code. It covers the fixed part of
    // each URB, so a handler that reads variable-length data has to check that part itself.
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        // Stops before the interface list, because a URB that unconfigures the device carries
        // none.
        return offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    case URB_FUNCTION_SELECT_INTERFACE:
        // Room for an interface entry without pipes, since an alternate setting may have no
        // endpoints.
        return offsetof(struct _URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(0);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return sizeof(struct _URB_PIPE_REQUEST);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        return sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
        return sizeof(struct _URB_CONTROL_TRANSFER);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
        return sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        return sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
        return sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    case URB_FUNCTION_GET_CONFIGURATION:
        return sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
    case URB_FUNCTION_GET_INTERFACE:
        return sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST);
    default:
        // Unlisted function codes need only a complete header here; they are queued like the
        // others and not refused for being unknown.
        return sizeof(struct _URB_HEADER);
    }
}

// Reads only header fields, as the URB has just failed its length check. It takes the bus lock
// itself because Submit runs on the caller's thread without it.
void Bus::Impl::LogRejected(Function* function, PURB urb, USBD_STATUS usbdStatus, NTSTATUS status) {
    UrbRecord record{};
    record.function = function->index;
    record.urbFunction = urb->UrbHeader.Function;
    record.urbLength = urb->UrbHeader.Length;
    record.usbdStatus = usbdStatus;
    record.status = status;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    AppendLog(function->port, record);
}

// A URB that cannot be read is refused at once, inside the call; every other
// one is queued for the bus thread and answered STATUS_PENDING.
NTSTATUS Bus::Impl::Submit(Function* function, PIRP irp, PURB urb) {
    irp->IoStatus.Information = 0;
    // Without a URB there is no header to read, so this refusal is not logged.
    if (urb == NULL) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
    if (urb->UrbHeader.Length < MinimumUrbLength(urb->UrbHeader.Function)) {
        urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
        LogRejected(function, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        return CompleteWith(irp, STATUS_INVALID_PARAMETER);
    }
    auto* request = new Request;
    request->bus = this;
    request->function = function;
    request->irp = irp;
    request->urb = urb;
    // The back pointer is how a completed transfer finds its request again in Complete and
    // DrainDone.
    request->transfer.request = request;
    irp->Tail.Overlay.DriverContext[0] = request;
    if (inlineCompletion) return SubmitInline(request);

    // Must come before the request is queued: from then on the bus thread may complete the IRP at
    // any moment.
    IoMarkIrpPending(irp);
    {
        // Holding the lock over both steps keeps the bus thread from taking the request before
        // cancelledEarly is set, and keeps a cancel entry behind its submit entry. After the
        // unlock, neither the request nor the IRP may be touched.
        std::lock_guard<std::mutex> lock(queueMutex);
        queue.push_back(Work{request, nullptr, nullptr, nullptr});
        request->cancelledEarly = !MakeCancelable(request);
    }
    wake.notify_one();
    return STATUS_PENDING;
}

// Processes the request on the caller's thread and returns its final status if it finishes at
// once; otherwise it turns into an ordinary pending request.
NTSTATUS Bus::Impl::SubmitInline(Request* request) {
    PIRP irp = request->irp;
    InlineResult result;
    request->inlineResult = &result;
    {
        // The scope must close before the return, and by then the request and IRP may be gone.
        // Only the local result is read after it.
        Scope scope(this);
        Process(request);
        if (!result.finished) {
            // The result lives on this stack frame, so a request that outlives the call must not
            // keep pointing at it.
            request->inlineResult = nullptr;
            IoMarkIrpPending(irp);
            // False means the cancel routine will not run, so the cancellation is carried out
            // directly, still under the bus lock.
            if (!MakeCancelable(request)) HandleCancel(request);
        }
    }
    return result.finished ? result.status : STATUS_PENDING;
}

// Takes only the queue lock, so a cancelling thread never waits for a device call in progress.
void Bus::Impl::QueueCancel(Request* request) {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        queue.push_back(Work{nullptr, request, nullptr, nullptr});
    }
    wake.notify_one();
}

}  // namespace simkm::usb
