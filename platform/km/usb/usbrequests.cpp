// URBs on the bus thread: dispatch by function, requests on the default pipe,
// completion and the URB log.
#include "usbinternal.h"

#include <algorithm>
#include <cstring>

namespace simkm::usb {
namespace {

constexpr size_t MaximumLogRecords = 65536;  // the oldest records go first

USB_DEFAULT_PIPE_SETUP_PACKET Setup(UCHAR requestType, UCHAR request, USHORT value, USHORT index, USHORT length) {
    return {requestType, request, value, index, length};
}

bool IsIn(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    return (setup.bmRequestType & BMREQUEST_DIRECTION_IN_BIT) != 0;
}

// The request type and recipient each class or vendor URB function stands for.
struct ClassOrVendorTarget {
    USHORT function;
    UCHAR type;
    UCHAR recipient;
};

constexpr ClassOrVendorTarget kClassOrVendorTargets[] = {
    {URB_FUNCTION_VENDOR_DEVICE, BMREQUEST_VENDOR, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_VENDOR_INTERFACE, BMREQUEST_VENDOR, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_VENDOR_ENDPOINT, BMREQUEST_VENDOR, BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_VENDOR_OTHER, BMREQUEST_VENDOR, BMREQUEST_TO_OTHER},
    {URB_FUNCTION_CLASS_DEVICE, BMREQUEST_CLASS, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_CLASS_INTERFACE, BMREQUEST_CLASS, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_CLASS_ENDPOINT, BMREQUEST_CLASS, BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_CLASS_OTHER, BMREQUEST_CLASS, BMREQUEST_TO_OTHER},
};

const ClassOrVendorTarget* FindClassOrVendor(USHORT function) {
    for (const ClassOrVendorTarget& target : kClassOrVendorTargets)
        if (target.function == function) return &target;
    return nullptr;
}

// The buffer of a request with a data stage, whose wLength limits it.
bool ResolveControlBuffer(PVOID buffer, PMDL mdl, ULONG length, PUCHAR* out) {
    // wLength holds 16 bits, so 65535 bytes pass and 65536 are refused. GetDescriptor and
    // ClassOrVendor clamp the length when they build the setup packet, and this check keeps such a
    // clamped packet from being sent.
    return length <= MAXUSHORT && ResolveBuffer(buffer, mdl, length, out);
}

}  // namespace

// Errors without a case of their own, such as USBD_STATUS_STALL_PID and
// USBD_STATUS_ERROR_SHORT_TRANSFER, become STATUS_UNSUCCESSFUL, so a driver has to read the URB
// status to tell them apart.
NTSTATUS NtStatusFromUsbd(USBD_STATUS status) {
    if (USBD_SUCCESS(status)) return STATUS_SUCCESS;
    switch (status) {
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_NO_SUCH_DEVICE;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Points into the URB at the field that holds the requested size on entry and the moved size on
// completion. Null for functions without a case, such as the feature requests, so callers must
// test it. A new transfer function needs a case here, or its lengths are neither logged nor zeroed
// on failure.
PULONG MovedLength(PURB urb) {
    if (FindClassOrVendor(urb->UrbHeader.Function)) return &urb->UrbControlVendorClassRequest.TransferBufferLength;
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return &urb->UrbControlDescriptorRequest.TransferBufferLength;
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
        return &urb->UrbControlTransfer.TransferBufferLength;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return &urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        return &urb->UrbControlGetStatusRequest.TransferBufferLength;
    case URB_FUNCTION_GET_CONFIGURATION:
        return &urb->UrbControlGetConfigurationRequest.TransferBufferLength;
    case URB_FUNCTION_GET_INTERFACE:
        return &urb->UrbControlGetInterfaceRequest.TransferBufferLength;
    default:
        return nullptr;
    }
}

ULONG TransferFlags(PURB urb) {
    if (FindClassOrVendor(urb->UrbHeader.Function)) return urb->UrbControlVendorClassRequest.TransferFlags;
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
        return urb->UrbControlTransfer.TransferFlags;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return urb->UrbBulkOrInterruptTransfer.TransferFlags;
    default:
        return 0;
    }
}

// A direct pointer wins over the MDL. With length 0 the result is true and *out may be null, so
// callers must check the length before they use it. An MDL that is too small is refused: 64 bytes
// asked of a 32-byte MDL gives false.
bool ResolveBuffer(PVOID buffer, PMDL mdl, ULONG length, PUCHAR* out) {
    *out = static_cast<PUCHAR>(buffer);
    if (buffer != NULL || length == 0) return true;
    if (mdl == NULL || MmGetMdlByteCount(mdl) < length) return false;
    *out = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    return *out != NULL;
}

// ---------------------------------------------------------------------------
// Dispatch and completion
// ---------------------------------------------------------------------------

void Bus::Impl::Process(Request* request) {
    PURB urb = request->urb;
    Function* function = request->function;
    UrbRecord& record = request->record;
    record.function = function->index;
    record.urbFunction = urb->UrbHeader.Function;
    record.urbLength = urb->UrbHeader.Length;
    record.transferFlags = TransferFlags(urb);
    // Read now because the same field holds the moved length on completion, when Finish logs it as
    // actualLength; by then the requested size is gone.
    if (PULONG length = MovedLength(urb)) record.requestedLength = *length;

    // Cancellation is tested ahead of the connection, so a request cancelled early on an unplugged
    // port reports USBD_STATUS_CANCELED. From here on each path hands the request over and returns
    // at once, since Finish may delete it.
    if (request->cancelledEarly) return Fail(request, USBD_STATUS_CANCELED);
    if (!function->port->connected) return Fail(request, USBD_STATUS_DEVICE_GONE);
    if (const ClassOrVendorTarget* target = FindClassOrVendor(urb->UrbHeader.Function))
        return ClassOrVendor(request, target->type, target->recipient);
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return SelectConfiguration(request);
    case URB_FUNCTION_SELECT_INTERFACE:
        return SelectInterface(request);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return PipeRequest(request);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return BulkOrInterrupt(request);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return GetDescriptor(request);
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
        return ControlTransfer(request);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        urb->UrbGetCurrentFrameNumber.FrameNumber = CurrentFrame(function->port);
        return Finish(request, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
        // The device, interface and endpoint codes are consecutive, so the distance from the first
        // is the index. The OTHER code lies outside that run and has to be tested first, or it
        // would read past the three entries.
        static constexpr UCHAR recipients[] = {BMREQUEST_TO_DEVICE, BMREQUEST_TO_INTERFACE, BMREQUEST_TO_ENDPOINT};
        USHORT f = urb->UrbHeader.Function;
        UCHAR recipient = f == URB_FUNCTION_GET_STATUS_FROM_OTHER ? BMREQUEST_TO_OTHER
                                                                  : recipients[f - URB_FUNCTION_GET_STATUS_FROM_DEVICE];
        return StandardRequest(request, Setup(BMREQUEST_DIRECTION_IN_BIT | recipient, USB_REQUEST_GET_STATUS, 0,
                                              urb->UrbControlGetStatusRequest.Index, sizeof(USHORT)));
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: {
        USHORT f = urb->UrbHeader.Function;
        // SET and CLEAR each have three consecutive codes, in the order of recipients 0, 1 and 2,
        // while the two OTHER codes stand apart. CLEAR_FEATURE_TO_ENDPOINT minus
        // CLEAR_FEATURE_TO_DEVICE is 2, which is BMREQUEST_TO_ENDPOINT.
        bool set = f == URB_FUNCTION_SET_FEATURE_TO_OTHER ||
                   (f >= URB_FUNCTION_SET_FEATURE_TO_DEVICE && f <= URB_FUNCTION_SET_FEATURE_TO_ENDPOINT);
        UCHAR recipient =
            f == URB_FUNCTION_SET_FEATURE_TO_OTHER || f == URB_FUNCTION_CLEAR_FEATURE_TO_OTHER
                ? BMREQUEST_TO_OTHER
                : (UCHAR)(set ? f - URB_FUNCTION_SET_FEATURE_TO_DEVICE : f - URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE);
        auto& feature = urb->UrbControlFeatureRequest;
        return StandardRequest(request, Setup(recipient, set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE,
                                              feature.FeatureSelector, feature.Index, 0));
    }
    case URB_FUNCTION_GET_CONFIGURATION:
        return StandardRequest(request, Setup(BMREQUEST_DIRECTION_IN_BIT, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1));
    case URB_FUNCTION_GET_INTERFACE:
        // 0x81 is the IN bit 0x80 with recipient 1, the interface; the one-byte answer is its
        // current alternate setting.
        return StandardRequest(
            request, Setup(0x81, USB_REQUEST_GET_INTERFACE, 0, urb->UrbControlGetInterfaceRequest.Interface, 1));
    case URB_FUNCTION_ISOCH_TRANSFER:
        return Fail(request, USBD_STATUS_NOT_SUPPORTED);
    default:
        return Fail(request, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// Resolves a cancelled request by where it stands. cancelArrived must be set first: Finish would
// otherwise call IoSetCancelRoutine, get NULL because the routine has already been taken, and park
// the request to wait for a report that has already come.
void Bus::Impl::HandleCancel(Request* request) {
    request->cancelArrived = true;
    Port* port = request->function->port;
    switch (request->state) {
    case Request::State::Queued:
        // Cancelled while inline processing had not yet let go of it.
        request->cancelledEarly = true;
        return;
    case Request::State::AtDevice:
        if (port->connected) {
            // The local reference keeps the device object alive through Cancel, even if the port
            // lets go of it during the call.
            std::shared_ptr<Device> device = port->device;
            device->Cancel(&request->transfer);
            port->serviceNow = true;
        }
        // Cancel can complete the transfer from inside the call, so the flag is tested after it.
        // Unlinking comes before FinishTransfer because the request may be gone once that returns.
        if (request->transfer.atDevice) {
            port->atDevice.erase(request->where);
            request->transfer.atDevice = false;
            FinishTransfer(request, USBD_STATUS_CANCELED, 0);
        }
        // else the device completed it instead, and the drain finishes it.
        return DrainDone();
    case Request::State::Held:
        port->held.erase(request->where);
        return Fail(request, USBD_STATUS_CANCELED);
    case Request::State::AwaitingCancel:
        return Finish(request, request->finalUsbdStatus, request->finalStatus);
    }
}

// Either completes the request (statuses, log record, queue entry, delete) or parks it until
// HandleCancel calls again. Callers can't tell which happened, so they must not touch the request
// afterwards, and they must have set the URB's length beforehand, since it is logged here.
void Bus::Impl::Finish(Request* request, USBD_STATUS usbdStatus, NTSTATUS status) {
    PIRP irp = request->irp;
    // IoSetCancelRoutine swaps atomically, so one side alone gets the old routine. Non-NULL means
    // no cancel can start any more and completion goes on; NULL means the cancel path already has
    // it, and completing now would pull the IRP from under the running routine.
    if (request->cancelable && !request->cancelArrived && IoSetCancelRoutine(irp, NULL) == NULL) {
        // The cancel routine is running; the IRP is finished when it reports in.
        request->state = Request::State::AwaitingCancel;
        request->finalUsbdStatus = usbdStatus;
        request->finalStatus = status;
        return;
    }
    request->urb->UrbHeader.Status = usbdStatus;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    UrbRecord& record = request->record;
    if (PULONG length = MovedLength(request->urb)) record.actualLength = *length;
    record.usbdStatus = usbdStatus;
    record.status = status;
    AppendLog(request->function->port, record);
    // The IRP is only queued here, not completed. The delete comes last because the lines before
    // it still read the request.
    if (request->inlineResult != nullptr) *request->inlineResult = {true, status};
    toComplete.push_back({irp, request->function->port});
    delete request;
}

// The length is zeroed before Finish because Finish copies that field into the log; the other way
// round, a failed 512-byte read would be logged as 512 bytes moved.
void Bus::Impl::Fail(Request* request, USBD_STATUS usbdStatus) {
    if (PULONG length = MovedLength(request->urb)) *length = 0;
    Finish(request, usbdStatus, NtStatusFromUsbd(usbdStatus));
}

// True means the fault has taken the request over, finished or held, and the caller must return
// without touching it. ReplaceData and Truncate give false because they alter an answer still to
// be made; the control paths pass them to SendControl or apply them themselves.
bool Bus::Impl::ApplyFault(Request* request, const std::optional<UrbFault>& fault, UCHAR endpoint) {
    if (!fault) return false;
    if (fault->action == UrbFault::Action::Fail) {
        if (PULONG length = MovedLength(request->urb)) *length = 0;
        // Only a stall on a bulk or interrupt transfer leaves the endpoint halted; a stalled
        // control request ends with no lasting state.
        if (request->urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
            fault->usbdStatus == USBD_STATUS_STALL_PID)
            request->function->port->halted[endpoint] = true;
        Finish(request, fault->usbdStatus, fault->status);
        return true;
    }
    if (fault->action == UrbFault::Action::Pend || fault->action == UrbFault::Action::PendPastAbort) {
        Port* port = request->function->port;
        request->state = Request::State::Held;
        request->endpoint = endpoint;
        request->pastAbort = fault->action == UrbFault::Action::PendPastAbort;
        // The position is kept so that HandleCancel can erase the entry without a search. This
        // relies on it staying valid while other requests are added and removed.
        request->where = port->held.insert(port->held.end(), request);
        return true;
    }
    return false;
}

void Bus::Impl::AppendLog(Port* port, const UrbRecord& record) {
    if (port->log.size() >= MaximumLogRecords) port->log.pop_front();
    port->log.push_back(record);
}

// ---------------------------------------------------------------------------
// Requests on the default pipe
// ---------------------------------------------------------------------------

ControlResult Bus::Impl::SendControl(Port* port, const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR buffer,
                                     const UrbFault* fault) {
    // The device works on a copy sized by wLength, so it can never write past
    // the caller's buffer, whatever it answers.
    std::vector<UCHAR> data(setup.wLength);
    // The device is not called at all, and the replacement is cut to wLength: 18 bytes of fault
    // data with a wLength of 8 make n 8. An OUT request copies nothing, yet still reports n bytes
    // as moved.
    if (fault != nullptr && fault->action == UrbFault::Action::ReplaceData) {
        ULONG n = (ULONG)std::min(fault->data.size(), data.size());
        if (IsIn(setup) && n != 0) memcpy(buffer, fault->data.data(), n);
        return {USBD_STATUS_SUCCESS, n};
    }
    if (!IsIn(setup) && !data.empty()) memcpy(data.data(), buffer, data.size());
    std::shared_ptr<Device> device = port->device;
    ControlResult result = device->Control(setup, data.data());
    port->serviceNow = true;
    DrainDone();  // a request such as SET_INTERFACE may end transfers
    // The count is cut to wLength, then to the fault's length, and to 0 for a failed IN request. A
    // claim of 100 bytes with a wLength of 64 gives 64, and a Truncate to 10 leaves 10. Without
    // the first cut the copy below could read past the end of data.
    result.actual = std::min<ULONG>(result.actual, setup.wLength);
    if (fault != nullptr && fault->action == UrbFault::Action::Truncate)
        result.actual = std::min(result.actual, fault->length);
    if (!USBD_SUCCESS(result.status) && IsIn(setup)) result.actual = 0;
    if (IsIn(setup) && result.actual != 0) memcpy(buffer, data.data(), result.actual);
    return result;
}

// Takes the direction from the logged setup packet, so callers must fill record.setup first. Under
// strictShortTransfers, 8 bytes for a requested 18 become USBD_STATUS_ERROR_SHORT_TRANSFER unless
// shortOk is set. The data is already in the buffer and the URB length is still set to 8, so the
// driver can see how much came.
void Bus::Impl::FinishControl(Request* request, const ControlResult& result, ULONG requested, bool shortOk) {
    USBD_STATUS status = result.status;
    bool in = (request->record.setup.bmRequestType & BMREQUEST_DIRECTION_IN_BIT) != 0;
    if (USBD_SUCCESS(status) && in && result.actual < requested && strictShortTransfers && !shortOk)
        status = USBD_STATUS_ERROR_SHORT_TRANSFER;
    if (PULONG length = MovedLength(request->urb)) *length = result.actual;
    Finish(request, status, NtStatusFromUsbd(status));
}

void Bus::Impl::GetDescriptor(Request* request) {
    Port* port = request->function->port;
    auto& urb = request->urb->UrbControlDescriptorRequest;
    request->record.setup = Setup(BMREQUEST_DIRECTION_IN_BIT, USB_REQUEST_GET_DESCRIPTOR,
                                  USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(urb.DescriptorType, urb.Index), urb.LanguageId,
                                  (USHORT)std::min<ULONG>(urb.TransferBufferLength, MAXUSHORT));
    auto fault = TakeFault(port->faults, {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, urb.DescriptorType, urb.Index, -1});
    if (ApplyFault(request, fault, 0)) return;
    PUCHAR buffer = nullptr;
    if (!ResolveControlBuffer(urb.TransferBuffer, urb.TransferBufferMDL, urb.TransferBufferLength, &buffer))
        return Fail(request, USBD_STATUS_INVALID_PARAMETER);
    if (urb.DescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        ControlResult result = SendControl(port, request->record.setup, buffer, fault ? &*fault : nullptr);
        return FinishControl(request, result, urb.TransferBufferLength, true);
    }
    // A function sees its own view of the configuration, as the composite
    // driver presents it; the device has one configuration.
    if (urb.Index != 0) return Fail(request, USBD_STATUS_STALL_PID);
    const std::vector<UCHAR>* answer = &request->function->view.configuration;
    // This branch bypasses SendControl, so it has to apply ReplaceData and Truncate itself. The
    // smallest limit wins: a 32-byte view, a 255-byte buffer and a Truncate to 9 give 9. A driver
    // that asks for 9 bytes likewise gets just the header, whose total length tells it how much to
    // ask for next.
    if (fault && fault->action == UrbFault::Action::ReplaceData) answer = &fault->data;
    ULONG n = (ULONG)std::min<size_t>(answer->size(), urb.TransferBufferLength);
    if (fault && fault->action == UrbFault::Action::Truncate) n = std::min(n, fault->length);
    if (n != 0) memcpy(buffer, answer->data(), n);
    FinishControl(request, {USBD_STATUS_SUCCESS, n}, urb.TransferBufferLength, true);
}

void Bus::Impl::ClassOrVendor(Request* request, UCHAR type, UCHAR recipient) {
    Port* port = request->function->port;
    auto& urb = request->urb->UrbControlVendorClassRequest;
    UCHAR direction = USBD_TRANSFER_DIRECTION(urb.TransferFlags) ? BMREQUEST_DEVICE_TO_HOST : BMREQUEST_HOST_TO_DEVICE;
    // Bit 7 is the direction, bits 5 and 6 the type, and the low bits the recipient. A class
    // request that reads from an interface gives 1 << 7 | 1 << 5 | 1, which is 0xA1.
    UCHAR requestType = (UCHAR)(direction << 7 | type << 5 | recipient | urb.RequestTypeReservedBits);
    request->record.setup = Setup(requestType, urb.Request, urb.Value, urb.Index,
                                  (USHORT)std::min<ULONG>(urb.TransferBufferLength, MAXUSHORT));
    auto fault = TakeFault(port->faults, {request->urb->UrbHeader.Function, -1, -1, -1});
    if (ApplyFault(request, fault, 0)) return;
    PUCHAR buffer = nullptr;
    if (!ResolveControlBuffer(urb.TransferBuffer, urb.TransferBufferMDL, urb.TransferBufferLength, &buffer))
        return Fail(request, USBD_STATUS_INVALID_PARAMETER);
    ControlResult result = SendControl(port, request->record.setup, buffer, fault ? &*fault : nullptr);
    FinishControl(request, result, urb.TransferBufferLength, (urb.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0);
}

// The caller's own setup packet goes to the device unchanged; only the
// default pipe is supported (PipeHandle NULL). The _EX form shares this layout
// up to the setup packet (its time-out takes the place of UrbLink).
void Bus::Impl::ControlTransfer(Request* request) {
    Port* port = request->function->port;
    auto& urb = request->urb->UrbControlTransfer;
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    memcpy(&setup, urb.SetupPacket, sizeof setup);
    request->record.setup = setup;
    auto fault = TakeFault(port->faults, {request->urb->UrbHeader.Function, -1, -1, -1});
    if (ApplyFault(request, fault, 0)) return;
    if (urb.PipeHandle != NULL) return Fail(request, USBD_STATUS_INVALID_PIPE_HANDLE);
    PUCHAR buffer = nullptr;
    if (!ResolveBuffer(urb.TransferBuffer, urb.TransferBufferMDL, urb.TransferBufferLength, &buffer))
        return Fail(request, USBD_STATUS_INVALID_PARAMETER);
    // The device answers into a buffer of wLength bytes; the caller gets what fits.
    std::vector<UCHAR> data(setup.wLength);
    // wLength and the buffer length may differ. For IN with a wLength of 64 and an 18-byte buffer,
    // the device can fill 64 bytes and the caller gets 18. For OUT with a wLength of 8 and a
    // 4-byte buffer, the device sees those 4 bytes and then 4 zeros, since the vector starts
    // zeroed.
    ULONG fits = std::min<ULONG>(setup.wLength, urb.TransferBufferLength);
    if (!IsIn(setup) && fits != 0) memcpy(data.data(), buffer, fits);
    ControlResult result = SendControl(port, setup, data.data(), fault ? &*fault : nullptr);
    result.actual = std::min(result.actual, fits);
    if (IsIn(setup) && result.actual != 0) memcpy(buffer, data.data(), result.actual);
    FinishControl(request, result, std::min<ULONG>(urb.TransferBufferLength, setup.wLength),
                  (urb.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0);
}

void Bus::Impl::StandardRequest(Request* request, const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    Port* port = request->function->port;
    request->record.setup = setup;
    auto fault = TakeFault(port->faults, {request->urb->UrbHeader.Function, -1, -1, -1});
    if (ApplyFault(request, fault, 0)) return;
    PUCHAR buffer = nullptr;
    // Requests without a data stage, such as SET_FEATURE, come in a URB layout without these
    // buffer fields, so they must not be read. The buffer then stays null, and with a wLength of 0
    // SendControl copies nothing.
    if (setup.wLength != 0) {
        // GET_STATUS, GET_CONFIGURATION and GET_INTERFACE share this layout.
        auto& urb = request->urb->UrbControlGetStatusRequest;
        // The buffer is measured against wLength and may be larger: for GET_STATUS, 4 bytes are
        // accepted and 2 of them filled, while 1 byte is refused.
        if (urb.TransferBufferLength < setup.wLength ||
            !ResolveBuffer(urb.TransferBuffer, urb.TransferBufferMDL, setup.wLength, &buffer))
            return Fail(request, USBD_STATUS_INVALID_PARAMETER);
    }
    ControlResult result = SendControl(port, setup, buffer, fault ? &*fault : nullptr);
    FinishControl(request, result, setup.wLength, true);
}

}  // namespace simkm::usb
