// A MIDI pin of the port: its KS state, its queue of stream requests, and
// its share of the port's service. Capture: each Read of the stream becomes
// a time-stamped chunk, delivered to the queued reads as KSMUSICFORMAT
// events. Render: the events of each queued write go to the stream's Write
// when their time comes; what the stream does not take is offered again a
// millisecond later.
#include "portmidi.h"

#include <algorithm>
#include <cstring>

namespace simkm::portcls {

namespace {

constexpr size_t kCaptureRecords = 4096;
constexpr ULONG kMaxHeaders = 16;
constexpr size_t kMaxWriteBytes = 64 * 1024;
constexpr ULONGLONG kRetryInterval = 10000;  // 1 ms, for a stream that took less than offered
constexpr ULONGLONG kTicksPerMs = 10000;
// The smallest read buffer that holds an event with one byte.
constexpr ULONG kMinimumReadBytes = sizeof(KSMUSICFORMAT) + 4;

ULONG Padded(ULONG n) { return (n + 3) & ~3u; }

// Stream request memory: locked and mapped while the request is queued. The
// MDLs go with the IRP when it completes.
PVOID MapUser(PIRP irp, PVOID address, ULONG length, LOCK_OPERATION operation) {
    PMDL mdl = IoAllocateMdl(address, length, irp->MdlAddress != NULL, FALSE, irp);
    if (!mdl) return nullptr;
    MmProbeAndLockPages(mdl, UserMode, operation);
    return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
}

// The read's header and data, mapped at dispatch: DriverContext[0] and [1].
PKSSTREAM_HEADER ReadHeader(PIRP irp) { return static_cast<PKSSTREAM_HEADER>(irp->Tail.Overlay.DriverContext[0]); }
PUCHAR ReadData(PIRP irp) { return static_cast<PUCHAR>(irp->Tail.Overlay.DriverContext[1]); }
// A write's copy of its events: DriverContext[3]. [2] names the pin.
MidiWrite* WriteOf(PIRP irp) { return static_cast<MidiWrite*>(irp->Tail.Overlay.DriverContext[3]); }

// Every event of one header's data must lie whole inside it.
bool EventsAreWhole(const UCHAR* data, ULONG length) {
    ULONG at = 0;
    while (at < length) {
        if (length - at < sizeof(KSMUSICFORMAT)) return false;
        KSMUSICFORMAT event;
        memcpy(&event, data + at, sizeof(event));
        if (event.ByteCount > length - at - sizeof(KSMUSICFORMAT)) return false;
        const ULONG step = sizeof(KSMUSICFORMAT) + Padded(event.ByteCount);
        at = step > length - at ? length : at + step;
    }
    return true;
}

}  // namespace

MidiPin::MidiPin(CPortMidi* port, PMINIPORTMIDI miniport, PMINIPORTMIDISTREAM stream, ULONG pinId, bool capture)
    : port_(port), miniport_(miniport), stream_(stream), pinId_(pinId), capture_(capture) {
    port_->NonDelegatingAddRef();
    miniport_->AddRef();
    KeInitializeSpinLock(&queueLock_);
    InitializeListHead(&queue_);
    KeInitializeEvent(&queueEmpty_, NotificationEvent, TRUE);
    KeInitializeEvent(&released_, NotificationEvent, FALSE);
    if (capture_) records_.resize(kCaptureRecords);
}

MidiPin::~MidiPin() {
    if (stream_) stream_->Release();
    miniport_->Release();
    port_->NonDelegatingRelease();
}

void MidiPin::Unhold() {
    if (InterlockedDecrement(&holds_) == 0) KeSetEvent(&released_, IO_NO_INCREMENT, FALSE);
}

void MidiPin::Close() {
    PAGED_CODE();
    SetState(KSSTATE_STOP);
    CancelAll();
    port_->RemovePin(this);
    KeWaitForSingleObject(&released_, Executive, KernelMode, FALSE, NULL);
    // A cancel routine that took the last request signals the queue empty
    // under the lock: once the lock is free again it is done with the pin.
    KeWaitForSingleObject(&queueEmpty_, Executive, KernelMode, FALSE, NULL);
    KIRQL irql;
    KeAcquireSpinLock(&queueLock_, &irql);
    KeReleaseSpinLock(&queueLock_, irql);
    PMINIPORTMIDISTREAM stream = stream_;
    stream_ = nullptr;
    if (stream) stream->Release();
}

// --- State ---

NTSTATUS MidiPin::StepTo(KSSTATE next) {
    NTSTATUS status = stream_->SetState(next);
    if (!NT_SUCCESS(status)) return status;
    if (next == KSSTATE_RUN) runStart_ = KeQueryInterruptTime();
    state_ = next;
    if (next == KSSTATE_STOP) CancelAll();
    return status;
}

// KS changes state one step at a time; a refused step leaves the pin where
// it got to.
NTSTATUS MidiPin::SetState(KSSTATE target) {
    PAGED_CODE();
    if (target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    for (;;) {
        KSSTATE current = static_cast<KSSTATE>(state_.load());
        if (current == target) return STATUS_SUCCESS;
        NTSTATUS status = StepTo(static_cast<KSSTATE>(current < target ? current + 1 : current - 1));
        if (!NT_SUCCESS(status)) return status;
        if (target == KSSTATE_RUN && state_ == KSSTATE_RUN) port_->RequestServiceDpc();
    }
}

NTSTATUS MidiPin::Property(PropertyCall* call) {
    if (!IsEqualGUIDAligned(call->property.Set, KSPROPSETID_Connection) ||
        call->property.Id != KSPROPERTY_CONNECTION_STATE)
        return STATUS_NOT_FOUND;
    if (call->verb == KSPROPERTY_TYPE_GET) return call->Answer<KSSTATE>(static_cast<KSSTATE>(state_.load()));
    if (call->verb != KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
    const KSSTATE* target = call->ValueAs<KSSTATE>();
    if (!target) return STATUS_BUFFER_TOO_SMALL;
    return SetState(*target);
}

NTSTATUS MidiPin::DeviceControl(PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_READ_STREAM:
        return QueueRead(irp);
    case IOCTL_KS_WRITE_STREAM:
        return QueueWrite(irp);
    default:
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// --- The request queue ---

VOID MidiPin::CancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* pin = static_cast<MidiPin*>(irp->Tail.Overlay.DriverContext[2]);
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock_, &irql);
    pin->RemoveLocked(irp);
    KeReleaseSpinLock(&pin->queueLock_, irql);
    delete WriteOf(irp);  // null for a read
    irp->Tail.Overlay.DriverContext[3] = nullptr;
    irp->IoStatus.Information = 0;
    CompleteIrp(irp, STATUS_CANCELLED);
}

NTSTATUS MidiPin::Enqueue(PIRP irp) {
    irp->Tail.Overlay.DriverContext[2] = this;
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&queueLock_, &irql);
    InsertTailList(&queue_, &irp->Tail.Overlay.ListEntry);
    KeClearEvent(&queueEmpty_);
    if (!ArmCancelLocked(irp, irql)) port_->RequestServiceDpc();
    return STATUS_PENDING;
}

// Under the queue lock, which it releases: the queued request becomes
// cancellable; one cancelled before that is ended here (answer TRUE).
bool MidiPin::ArmCancelLocked(PIRP irp, KIRQL irql) {
    IoSetCancelRoutine(irp, CancelRoutine);
    const bool cancelled = ReadBooleanNoFence(&irp->Cancel) && IoSetCancelRoutine(irp, NULL) != NULL;
    if (cancelled) RemoveLocked(irp);
    KeReleaseSpinLock(&queueLock_, irql);
    if (cancelled) Finish(irp, STATUS_CANCELLED, 0);
    return cancelled;
}

void MidiPin::RemoveLocked(PIRP irp) {
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    if (IsListEmpty(&queue_)) KeSetEvent(&queueEmpty_, IO_NO_INCREMENT, FALSE);
}

// The first request the cancel routine does not own, out of its reach: taken
// from the queue, or (keep) left in place as the one being worked on.
PIRP MidiPin::TakeHead(bool keep) {
    KIRQL irql;
    KeAcquireSpinLock(&queueLock_, &irql);
    for (PLIST_ENTRY entry = queue_.Flink; entry != &queue_; entry = entry->Flink) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL) == NULL) continue;  // being cancelled
        if (!keep) RemoveLocked(irp);
        KeReleaseSpinLock(&queueLock_, irql);
        return irp;
    }
    KeReleaseSpinLock(&queueLock_, irql);
    return nullptr;
}

// A head request kept in the queue becomes cancellable again.
void MidiPin::Requeue(PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&queueLock_, &irql);
    ArmCancelLocked(irp, irql);
}

void MidiPin::Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    delete WriteOf(irp);
    irp->Tail.Overlay.DriverContext[3] = nullptr;
    irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    CompleteIrp(irp, status);
}

void MidiPin::CancelAll() {
    while (PIRP irp = TakeHead(false)) Finish(irp, STATUS_CANCELLED, 0);
}

NTSTATUS MidiPin::QueueRead(PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (!capture_) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (state_ == KSSTATE_STOP) return CompleteIrp(irp, STATUS_INVALID_DEVICE_STATE);
    if (sp->Parameters.DeviceIoControl.OutputBufferLength != sizeof(KSSTREAM_HEADER) || !irp->UserBuffer)
        return CompleteIrp(irp, STATUS_INVALID_BUFFER_SIZE);
    KSSTREAM_HEADER header;
    memcpy(&header, irp->UserBuffer, sizeof(header));
    if (header.Size != sizeof(KSSTREAM_HEADER) || !header.Data || header.FrameExtent < kMinimumReadBytes)
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    PVOID mappedHeader = MapUser(irp, irp->UserBuffer, sizeof(KSSTREAM_HEADER), IoWriteAccess);
    PVOID mappedData = mappedHeader ? MapUser(irp, header.Data, header.FrameExtent, IoWriteAccess) : nullptr;
    if (!mappedData) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    irp->Tail.Overlay.DriverContext[0] = mappedHeader;
    irp->Tail.Overlay.DriverContext[1] = mappedData;
    irp->Tail.Overlay.DriverContext[3] = nullptr;
    return Enqueue(irp);
}

NTSTATUS MidiPin::QueueWrite(PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (capture_) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (state_ == KSSTATE_STOP) return CompleteIrp(irp, STATUS_INVALID_DEVICE_STATE);
    const ULONG length = sp->Parameters.DeviceIoControl.InputBufferLength;
    const UCHAR* headers = static_cast<const UCHAR*>(sp->Parameters.DeviceIoControl.Type3InputBuffer);
    if (!headers || length == 0 || length % sizeof(KSSTREAM_HEADER) != 0 ||
        length / sizeof(KSSTREAM_HEADER) > kMaxHeaders)
        return CompleteIrp(irp, STATUS_INVALID_BUFFER_SIZE);
    auto write = std::make_unique<MidiWrite>();
    write->headerBytes = length;
    for (ULONG at = 0; at < length; at += sizeof(KSSTREAM_HEADER)) {
        KSSTREAM_HEADER header;
        memcpy(&header, headers + at, sizeof(header));
        if (header.Size != sizeof(KSSTREAM_HEADER) || header.DataUsed > header.FrameExtent ||
            (header.DataUsed != 0 && !header.Data) || write->events.size() + header.DataUsed > kMaxWriteBytes)
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        const UCHAR* data = static_cast<const UCHAR*>(header.Data);
        if (!EventsAreWhole(data, header.DataUsed)) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        write->events.insert(write->events.end(), data, data + header.DataUsed);
    }
    write->queuedAt = KeQueryInterruptTime();
    irp->Tail.Overlay.DriverContext[3] = write.release();
    return Enqueue(irp);
}

// --- Service ---

void MidiPin::Service(ULONGLONG now, ULONGLONG* nextDue) {
    if (state_ != KSSTATE_RUN || !stream_) return;
    if (capture_) {
        PullCapture(now);
        ServeReads(now);
    } else {
        ServeWrites(now, nextDue);
    }
}

// Reads the stream while chunks have room; with none the stream's own ring
// keeps (and at worst drops the oldest of) what arrives.
void MidiPin::PullCapture(ULONGLONG now) {
    while (recordCount_ < records_.size()) {
        MidiCaptureRecord& record = records_[(firstRecord_ + recordCount_) % records_.size()];
        ULONG got = 0;
        stream_->Read(record.bytes, sizeof(record.bytes), &got);
        if (got == 0) return;
        record.count = std::min<ULONG>(got, sizeof(record.bytes));
        record.time = static_cast<LONGLONG>(now - runStart_.load());
        recordCount_++;
    }
}

void MidiPin::ServeReads(ULONGLONG) {
    while (recordCount_ != 0) {
        PIRP irp = TakeHead(false);
        if (!irp) return;
        FillRead(irp);
        Finish(irp, STATUS_SUCCESS, sizeof(KSSTREAM_HEADER));
    }
}

// As many chunks as fit, each an event timed from the one before; a chunk
// that does not fit whole is split.
bool MidiPin::FillRead(PIRP irp) {
    PKSSTREAM_HEADER header = ReadHeader(irp);
    PUCHAR data = ReadData(irp);
    const ULONG extent = header->FrameExtent;
    ULONG used = 0;
    LONGLONG firstTime = 0;
    LONGLONG lastMs = 0;
    while (recordCount_ != 0 && extent - used >= kMinimumReadBytes) {
        MidiCaptureRecord& record = records_[firstRecord_];
        if (used == 0) firstTime = record.time;
        const LONGLONG ms = (record.time - firstTime) / static_cast<LONGLONG>(kTicksPerMs);
        const ULONG room = extent - used - sizeof(KSMUSICFORMAT);
        const ULONG count = std::min(record.count, room);
        KSMUSICFORMAT event = {static_cast<ULONG>(ms - lastMs), count};
        memcpy(data + used, &event, sizeof(event));
        memcpy(data + used + sizeof(event), record.bytes, count);
        used += sizeof(event) + Padded(count);
        if (used > extent) used = extent;
        lastMs = ms;
        if (count < record.count) {
            memmove(record.bytes, record.bytes + count, record.count - count);
            record.count -= count;
            break;
        }
        firstRecord_ = (firstRecord_ + 1) % records_.size();
        recordCount_--;
    }
    header->DataUsed = used;
    header->PresentationTime.Time = firstTime;
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    return used != 0;
}

void MidiPin::ServeWrites(ULONGLONG now, ULONGLONG* nextDue) {
    for (;;) {
        PIRP irp = TakeHead(true);
        if (!irp) return;
        MidiWrite* write = WriteOf(irp);
        if (!AdvanceWrite(write, now, nextDue)) {
            Requeue(irp);
            return;
        }
        KIRQL irql;
        KeAcquireSpinLock(&queueLock_, &irql);
        RemoveLocked(irp);
        KeReleaseSpinLock(&queueLock_, irql);
        Finish(irp, STATUS_SUCCESS, write->headerBytes);
    }
}

// True when every event of the write went to the stream.
bool MidiPin::AdvanceWrite(MidiWrite* write, ULONGLONG now, ULONGLONG* nextDue) {
    // The first event of a write that came to an idle pin is timed from its arrival.
    if (write->offset == 0 && !write->started) lastDue_ = std::max<ULONGLONG>(lastDue_, write->queuedAt);
    while (write->offset < write->events.size()) {
        KSMUSICFORMAT event;
        memcpy(&event, write->events.data() + write->offset, sizeof(event));
        if (!write->started) {
            const ULONGLONG due = lastDue_ + static_cast<ULONGLONG>(event.TimeDeltaMs) * kTicksPerMs;
            if (due > now) {
                *nextDue = std::min(*nextDue, due);
                return false;
            }
            lastDue_ = due;
            write->started = true;
        }
        ULONG written = 0;
        if (event.ByteCount > write->byteOffset) {
            stream_->Write(write->events.data() + write->offset + sizeof(event) + write->byteOffset,
                           event.ByteCount - write->byteOffset, &written);
        }
        write->byteOffset += std::min(written, event.ByteCount - write->byteOffset);
        if (write->byteOffset < event.ByteCount) {
            *nextDue = std::min(*nextDue, now + kRetryInterval);
            return false;
        }
        const size_t step = sizeof(event) + Padded(event.ByteCount);
        write->offset = std::min(write->events.size(), write->offset + step);
        write->byteOffset = 0;
        write->started = false;
    }
    return true;
}

}  // namespace simkm::portcls
