// Pipes: bulk and interrupt transfers, halts, resets and aborts.
#include "usbinternal.h"

#include <simkm/debuglog.h>

#include <algorithm>
#include <cstring>

namespace simkm::usb {

void BusTransfer::Complete(USBD_STATUS status, ULONG actualLength) {
    request->bus->TransferCompleted(this, status, actualLength);
}

// A handle that belongs to another function on the same port counts as unknown, so one function of
// a composite device cannot use its sibling's pipes.
const Pipe* Bus::Impl::FindPipe(Function* function, USBD_PIPE_HANDLE handle) const {
    const auto& pipes = function->port->pipes;
    auto it = pipes.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == pipes.end() || it->second.function != function) return nullptr;
    return &it->second;
}

// Only records the outcome; DrainDone finishes the request later. A device may call this from
// inside Submit, Abort or Cancel, while the bus is still working with the request and its lists.
void Bus::Impl::TransferCompleted(BusTransfer* transfer, USBD_STATUS status, ULONG actual) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!transfer->atDevice) {
        simkm::debuglog::Append("qtr5usb: a device completed a transfer it did not hold");
        return;
    }
    transfer->atDevice = false;
    transfer->status = status;
    // The count is capped at what the device was allowed to move: 600 reported for a 512-byte
    // transfer is stored as 512.
    transfer->actual = std::min(actual, transfer->length);
    // With a scope open, this thread already holds the bus lock, so no wake-up is asked for here.
    done.push_back(transfer);
    // A device that completes from its own thread still gets its transfer finished.
    if (std::this_thread::get_id() != threadId && scopeDepth == 0) Wake();
}

void Bus::Impl::DrainDone() {
    // Each entry is removed before it is finished and the list is tested again every time, so
    // completions added meanwhile are picked up too.
    while (!done.empty()) {
        BusTransfer* transfer = done.front();
        done.erase(done.begin());
        Request* request = transfer->request;
        request->function->port->atDevice.erase(request->where);
        USBD_STATUS status = transfer->status;
        // A short IN fails unless the URB allows it, as the host controller
        // reports it; a stall halts the endpoint until the pipe is reset.
        bool in = USB_ENDPOINT_DIRECTION_IN(transfer->endpoint);
        // Compares with what the URB asked for, not with the length the device was given. A
        // 64-byte IN truncated to 10 by a fault therefore ends as a short transfer.
        if (USBD_SUCCESS(status) && in && transfer->actual < transfer->requested && !transfer->shortOk)
            status = USBD_STATUS_ERROR_SHORT_TRANSFER;
        FinishTransfer(request, status, transfer->actual);
    }
}

// The byte count has to be in the URB before Finish, after which the request may no longer be
// used. A stall marks the endpoint halted, and BulkOrInterrupt then refuses further transfers.
void Bus::Impl::FinishTransfer(Request* request, USBD_STATUS usbdStatus, ULONG moved) {
    if (usbdStatus == USBD_STATUS_STALL_PID) request->function->port->halted[request->transfer.endpoint] = true;
    request->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = moved;
    Finish(request, usbdStatus, NtStatusFromUsbd(usbdStatus));
}

void Bus::Impl::BulkOrInterrupt(Request* request) {
    Function* function = request->function;
    Port* port = function->port;
    auto& urb = request->urb->UrbBulkOrInterruptTransfer;
    const Pipe* pipe = FindPipe(function, urb.PipeHandle);
    if (pipe == nullptr) return Fail(request, USBD_STATUS_INVALID_PIPE_HANDLE);
    UCHAR endpoint = pipe->endpoint;
    request->record.endpoint = endpoint;
    request->transfer.endpoint = endpoint;
    if (pipe->type != USB_ENDPOINT_TYPE_BULK && pipe->type != USB_ENDPOINT_TYPE_INTERRUPT)
        return Fail(request, USBD_STATUS_INVALID_PARAMETER);
    // Faults are counted only after the handle and pipe type have passed, but before the buffer
    // and halt checks, so a transfer refused by those still uses up a fault's turn.
    auto fault = TakeFault(port->faults, {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, -1, -1, endpoint});
    if (ApplyFault(request, fault, endpoint)) return;
    PUCHAR buffer = nullptr;
    if (!ResolveBuffer(urb.TransferBuffer, urb.TransferBufferMDL, urb.TransferBufferLength, &buffer))
        return Fail(request, USBD_STATUS_INVALID_PARAMETER);
    if (port->halted[endpoint]) return Fail(request, USBD_STATUS_ENDPOINT_HALTED);
    bool in = USB_ENDPOINT_DIRECTION_IN(endpoint);
    // The device never sees this transfer. With 8 bytes of fault data and a 4-byte buffer, 4 are
    // moved; a shorter result succeeds even without the short-transfer flag, as DrainDone is
    // bypassed. For OUT only the count is reported.
    if (fault && fault->action == UrbFault::Action::ReplaceData) {
        ULONG n = (ULONG)std::min<size_t>(fault->data.size(), urb.TransferBufferLength);
        if (in && n != 0) memcpy(buffer, fault->data.data(), n);
        return FinishTransfer(request, USBD_STATUS_SUCCESS, n);
    }

    BusTransfer& transfer = request->transfer;
    transfer.buffer = buffer;
    transfer.requested = urb.TransferBufferLength;
    transfer.length = urb.TransferBufferLength;
    if (fault && fault->action == UrbFault::Action::Truncate)
        transfer.length = std::min(transfer.length, fault->length);
    transfer.shortOk = (urb.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
    // The flag, state and list position must be set before the device is called, since it may
    // complete the transfer inside Submit.
    transfer.atDevice = true;
    request->state = Request::State::AtDevice;
    request->where = port->atDevice.insert(port->atDevice.end(), request);
    // The local reference keeps the device alive for the whole call, even if the port lets go of
    // it.
    std::shared_ptr<Device> device = port->device;
    port->serviceNow = true;
    device->Submit(&transfer);  // the request may be finished from here on
    DrainDone();
}

// Works in three steps: requests held by faults, then the device's own abort, then whatever the
// device kept. A request marked pastAbort stays held.
void Bus::Impl::AbortEndpoint(Port* port, UCHAR endpoint) {
    for (auto it = port->held.begin(); it != port->held.end();) {
        Request* request = *it;
        if (request->endpoint != endpoint || request->pastAbort) {
            ++it;
            continue;
        }
        // Unlinked before Fail, because the request may not be used after it.
        it = port->held.erase(it);
        Fail(request, USBD_STATUS_CANCELED);
    }
    if (!port->connected) return;
    std::shared_ptr<Device> device = port->device;
    device->Abort(endpoint);
    port->serviceNow = true;
    DrainDone();
    // Whatever the device still holds on the endpoint is taken back.
    std::vector<Request*> left;
    // Collected first, because finishing a request unlinks it from atDevice and would upset a loop
    // over that list.
    for (Request* request : port->atDevice)
        if (request->transfer.endpoint == endpoint) left.push_back(request);
    for (Request* request : left) {
        device->Cancel(&request->transfer);
        // A set flag means the device did not complete the transfer during Cancel, so it is
        // unlinked and finished here with 0 bytes moved.
        if (!request->transfer.atDevice) continue;  // completed instead; the drain finishes it
        port->atDevice.erase(request->where);
        request->transfer.atDevice = false;
        FinishTransfer(request, USBD_STATUS_CANCELED, 0);
    }
    DrainDone();
}

void Bus::Impl::PipeRequest(Request* request) {
    Function* function = request->function;
    Port* port = function->port;
    USHORT urbFunction = request->urb->UrbHeader.Function;
    const Pipe* pipe = FindPipe(function, request->urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) return Fail(request, USBD_STATUS_INVALID_PIPE_HANDLE);
    UCHAR endpoint = pipe->endpoint;
    request->record.endpoint = endpoint;
    auto fault = TakeFault(port->faults, {urbFunction, -1, -1, endpoint});
    if (ApplyFault(request, fault, endpoint)) return;
    if (urbFunction == URB_FUNCTION_ABORT_PIPE) {
        // The aborted transfers are finished before the abort request itself.
        AbortEndpoint(port, endpoint);
        return Finish(request, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    // SYNC_RESET_PIPE resets only the host side of the pipe, SYNC_CLEAR_STALL
    // only the device's halt, SYNC_RESET_PIPE_AND_CLEAR_STALL both.
    if (urbFunction != URB_FUNCTION_SYNC_RESET_PIPE) {
        // The index field carries the full endpoint address with its direction bit, such as 0x81
        // for IN endpoint 1.
        request->record.setup = {BMREQUEST_TO_ENDPOINT, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, endpoint,
                                 0};
        ControlResult result = SendControl(port, request->record.setup, nullptr, nullptr);
        // Returning here leaves the host-side halt in place when the device rejects the request.
        if (!USBD_SUCCESS(result.status)) return Fail(request, result.status);
    }
    // After SYNC_CLEAR_STALL alone, a halted endpoint goes on failing transfers with
    // USBD_STATUS_ENDPOINT_HALTED until the host side is reset too.
    if (urbFunction != URB_FUNCTION_SYNC_CLEAR_STALL) port->halted[endpoint] = false;
    Finish(request, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

}  // namespace simkm::usb
