// The adapter's service to the private clients (IAdapterAsio): the client
// list, starting and stopping the streams for them, their playback added into
// the render ring and their reads filled from the capture ring, suspension
// and cancellation around power changes and removal, the buffer size, clock
// source, bus speed and output margin.
#include "adaptercommon.h"

#include "adaptercommon_startup.h"
#include "asiocontrol.h"
#include "client/clientpath.h"
#include "engine/margintables.h"
#include "trace.h"

namespace {

BOOLEAN IsClient(const AsioClientContext* Context) { return Context != NULL && Context->Magic == ASIO_CLIENT_MAGIC; }

AsioClientContext* ClientOfLink(PLIST_ENTRY Link) { return CONTAINING_RECORD(Link, AsioClientContext, ClientLink); }

// Completes the requests with their Information as it stands, unless Status
// is a failure (then 0).
VOID CompleteAll(PLIST_ENTRY Requests, NTSTATUS Status, CCHAR Boost) {
    while (!IsListEmpty(Requests)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(Requests), IRP, Tail.Overlay.ListEntry);
        irp->IoStatus.Status = Status;
        if (!NT_SUCCESS(Status)) irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, Boost);
    }
}

// Moves the client's queued reads that can still be completed onto Requests;
// the caller holds the queue lock.
VOID TakeQueuedReads(AsioClientContext* Client, PLIST_ENTRY Requests) {
    while (!IsListEmpty(&Client->ReadQueue)) {
        PLIST_ENTRY entry = RemoveHeadList(&Client->ReadQueue);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (ClaimQueuedRead(irp)) InsertTailList(Requests, entry);
    }
}

// The data of a private read or write: the MDL's system address (the
// device does direct I/O), or the system buffer for buffered I/O.
PUCHAR RequestData(PIRP Irp) {
    if (Irp->MdlAddress != NULL)
        return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority));
    return static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
}

}  // namespace

STDMETHODIMP_(VOID) CAdapterCommon::RegisterClient(AsioClientContext* Context) {
    if (!IsClient(Context)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "Not a client context: %p", Context);
        return;
    }
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ClientListLock, &lock);
    // A client opened after a surprise removal never streams.
    if (ReadBooleanNoFence(&m_SurpriseRemoved)) Context->Suspended = TRUE;
    InsertTailList(&m_ClientList, &Context->ClientLink);
    KeReleaseInStackQueuedSpinLock(&lock);
}

STDMETHODIMP_(VOID) CAdapterCommon::UnregisterClient(AsioClientContext* Context) {
    if (!IsClient(Context)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "Not a client context: %p", Context);
        return;
    }
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ClientListLock, &lock);
    RemoveEntryList(&Context->ClientLink);
    InitializeListHead(&Context->ClientLink);
    KeReleaseInStackQueuedSpinLock(&lock);
}

STDMETHODIMP_(VOID) CAdapterCommon::RefreshClientState() {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ClientListLock, &lock);
    BOOLEAN started = FALSE;
    for (PLIST_ENTRY link = m_ClientList.Flink; link != &m_ClientList; link = link->Flink) {
        if (ReadBooleanNoFence(&ClientOfLink(link)->Started)) started = TRUE;
    }
    WriteBooleanNoFence(&m_AnyClientStarted, started);
    KeReleaseInStackQueuedSpinLock(&lock);
}

STDMETHODIMP_(VOID) CAdapterCommon::CancelIrps(PFILE_OBJECT FileObject, ULONG Which) {
    if ((Which & ADAPTER_CANCEL_READS) == 0) return;
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ClientListLock, &lock);
    for (PLIST_ENTRY link = m_ClientList.Flink; link != &m_ClientList; link = link->Flink) {
        AsioClientContext* client = ClientOfLink(link);
        if (FileObject != NULL && FileObject->FsContext2 != client) continue;
        KLOCK_QUEUE_HANDLE queueLock;
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&client->ReadQueueLock, &queueLock);
        TakeQueuedReads(client, &cancelled);
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&queueLock);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    CompleteAll(&cancelled, STATUS_CANCELLED, IO_NO_INCREMENT);
}

// A client's flag changes under its queue lock, so that no read is queued
// after the flag was set.
static VOID SetSuspended(AsioClientContext* Client, BOOLEAN Suspended) {
    KLOCK_QUEUE_HANDLE queueLock;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&Client->ReadQueueLock, &queueLock);
    WriteBooleanNoFence(&Client->Suspended, Suspended);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&queueLock);
}

VOID CAdapterCommon::SuspendClients() {
    LIST_ENTRY counters;
    InitializeListHead(&counters);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ClientListLock, &lock);
    for (PLIST_ENTRY link = m_ClientList.Flink; link != &m_ClientList; link = link->Flink) {
        AsioClientContext* client = ClientOfLink(link);
        SetSuspended(client, TRUE);
        PIRP request = TakeCounterRequest(client);
        if (request != NULL) InsertTailList(&counters, &request->Tail.Overlay.ListEntry);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    CompleteAll(&counters, STATUS_SUCCESS, IO_NO_INCREMENT);
}

VOID CAdapterCommon::ResumeClients() {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ClientListLock, &lock);
    const BOOLEAN removed = ReadBooleanNoFence(&m_SurpriseRemoved);
    for (PLIST_ENTRY link = m_ClientList.Flink; link != &m_ClientList; link = link->Flink) {
        SetSuspended(ClientOfLink(link), removed);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

// Where the client's write lands: placed from the capture time stamp plus the
// margin, on the ring frame the bus plays then, once a read has completed
// since the start or the last write; a write that comes before any read has
// placed the client is refused.
BOOLEAN CAdapterCommon::PlaceClientWrite(AsioClientContext* Client, const RingFrameLayout* Layout, PULONG Offset) {
    const ULONG capacity = m_RenderRing.Capacity;
    ULONG position = ReadULongNoFence(&Client->WritePosition);
    if ((InterlockedOr(&Client->Flags, 1) & 1) == 0 && position >= capacity) {
        const ULONGLONG frame = ReadULong64NoFence(&Client->CaptureTimeStamp) + ReadULongNoFence(&m_OutputMargin) +
                                ReadULongNoFence(&m_RenderFrameShift);
        position = RingOffsetOfFrame(Layout, frame, capacity);
    }
    if (position >= capacity) return FALSE;
    *Offset = position;
    return TRUE;
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::Write(PIRP Irp) {
    Irp->IoStatus.Information = 0;
    const RingFrameLayout layout = RenderRingLayout();
    if (KeReadStateEvent(&m_ErrorEvent[ADAPTER_RENDER]) != 0 || m_RenderRing.Capacity == 0 || layout.SampleBytes == 0) {
        Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_UNSUCCESSFUL;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    AsioClientContext* client = ClientOfFileObject(stack->FileObject);
    const ULONG length = stack->Parameters.Write.Length;
    PUCHAR data = client != NULL ? RequestData(Irp) : NULL;
    ULONG offset = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (data != NULL && length <= m_RenderRing.Capacity && PlaceClientWrite(client, &layout, &offset)) {
        const ULONG samples = length / layout.SampleBytes;
        if (AddToRenderRing(&offset, data, samples)) {
            WriteULongNoFence(&client->WritePosition, offset);
            Irp->IoStatus.Information = samples * layout.SampleBytes;
            status = STATUS_SUCCESS;
        }
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_SOUND_INCREMENT);
    return status;
}

#pragma code_seg("PAGE")
// Both directions for the clients: a direction nobody configured is set up in
// 32-bit PCM, one that Windows audio opened is used in its format. A start
// takes two uses of each direction and gives back all it took when it fails.
STDMETHODIMP_(NTSTATUS) CAdapterCommon::Start() {
    PAGED_CODE();
    AcquireStreamMutex();
    NTSTATUS status = STATUS_DELETE_PENDING;
    if (!m_SurpriseRemoved) {
        ULONG speed = 0;
        GetUsbSpeed(&speed);
        WriteULongNoFence(&m_OutputMargin, ComputeMargin(speed, m_SampleRate, m_AsioBufferSize));
        status = ConfigureClientDirection(TRUE);
        if (NT_SUCCESS(status)) status = ConfigureClientDirection(FALSE);
    }
    if (NT_SUCCESS(status)) {
        LONG before[2];
        ReadRunCounts(before);
        status = StartStreamLocked(TRUE);
        if (NT_SUCCESS(status)) status = StartStreamLocked(FALSE);
        // A failed stream start may keep the uses it took: all go back.
        if (!NT_SUCCESS(status)) GiveBackRunCounts(before);
    }
    if (NT_SUCCESS(status)) {
        SetRunEvent(TRUE);
        SetRunEvent(FALSE);
        m_ClientStarts++;
    }
    ReleaseStreamMutex();
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_CLIENT,
                "Client start, margin %lu: %!STATUS!", m_OutputMargin, status);
    return status;
}

VOID CAdapterCommon::ReadRunCounts(LONG* Counts) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RunCountLock, &lock);
    Counts[ADAPTER_RENDER] = m_RunCount[ADAPTER_RENDER];
    Counts[ADAPTER_CAPTURE] = m_RunCount[ADAPTER_CAPTURE];
    KeReleaseInStackQueuedSpinLock(&lock);
}

// Under the stream-control mutex: nothing else changes the counts meanwhile.
VOID CAdapterCommon::GiveBackRunCounts(const LONG* Before) {
    PAGED_CODE();
    LONG now[2];
    ReadRunCounts(now);
    for (LONG i = Before[ADAPTER_CAPTURE]; i < now[ADAPTER_CAPTURE]; i++) StopDirection(TRUE);
    for (LONG i = Before[ADAPTER_RENDER]; i < now[ADAPTER_RENDER]; i++) StopDirection(FALSE);
}

NTSTATUS CAdapterCommon::ConfigureClientDirection(BOOLEAN Capture) {
    PAGED_CODE();
    StreamingInterfaceRecord* record = Capture ? m_UsbDevice.GetCaptureInterface() : m_UsbDevice.GetPlaybackInterface();
    if (record == NULL) return STATUS_UNSUCCESSFUL;
    if (record->CurrentAlternateSetting != 0) return STATUS_SUCCESS;
    ULONG channels = 0;
    ULONG bits = 0;
    ULONG rate = 0;
    NTSTATUS status = GetStreamFormat(0, &channels, &bits, &rate);
    if (NT_SUCCESS(status)) status = SetStreamFormatLocked(Capture, WAVE_FORMAT_PCM, channels, bits, rate);
    return status;
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::Stop() {
    PAGED_CODE();
    AcquireStreamMutex();
    NTSTATUS status = STATUS_DELETE_PENDING;
    if (!m_SurpriseRemoved) {
        // A client start takes two uses of each direction; a stop gives two back.
        status = StopLocked();
        if (NT_SUCCESS(status)) status = StopLocked();
        if (m_ClientStarts != 0) m_ClientStarts--;
    }
    ReleaseStreamMutex();
    if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "Stop %!STATUS!", status);
    return status;
}
#pragma code_seg()

#pragma code_seg("PAGE")
// Under the stream-control mutex, as the start that reads the size.
STDMETHODIMP_(NTSTATUS) CAdapterCommon::SetBufferSize(ULONG Samples) {
    PAGED_CODE();
    if (Samples < ASIO_BUFFER_SIZE_MIN || Samples > ASIO_BUFFER_SIZE_MAX) return STATUS_INVALID_PARAMETER;
    AcquireStreamMutex();
    RefreshClientState();
    NTSTATUS status = STATUS_SUCCESS;
    if (!ReadBooleanNoFence(&m_AnyClientStarted)) {
        m_AsioBufferSize = Samples;
    } else if (Samples != m_AsioBufferSize) {
        status = STATUS_UNSUCCESSFUL;
    }
    ReleaseStreamMutex();
    return status;
}
#pragma code_seg()

#pragma code_seg("PAGE")
STDMETHODIMP_(NTSTATUS) CAdapterCommon::SetClockSource(ULONG ClockSourceId, BOOLEAN Force) {
    PAGED_CODE();
    if (ClockSourceId < ASIO_CLOCK_SOURCE_FIRST || ClockSourceId > ASIO_CLOCK_SOURCE_LAST) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "Clock source %lu is none of 37 to 40", ClockSourceId);
        return STATUS_INVALID_PARAMETER;
    }
    AcquireStreamMutex();
    NTSTATUS status = StreamThreadExists() ? STATUS_UNSUCCESSFUL : m_UsbDevice.SelectClockSource(ClockSourceId, Force);
    if (NT_SUCCESS(status)) {
        ULONG id = ClockSourceId;
        status = IoSetDevicePropertyData(m_PhysicalDeviceObject, &DEVPKEY_ClockSource, LOCALE_NEUTRAL,
                                         PLUGPLAY_PROPERTY_PERSISTENT, DEVPROP_TYPE_UINT32, sizeof(id), &id);
        // The device goes back to the source the adapter keeps.
        if (!NT_SUCCESS(status) && m_ClockSource != ClockSourceId) {
            const NTSTATUS back = m_UsbDevice.SelectClockSource(m_ClockSource, TRUE);
            if (!NT_SUCCESS(back))
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "Clock source %lu not restored: %!STATUS!", m_ClockSource,
                            back);
        }
    }
    if (NT_SUCCESS(status)) m_ClockSource = ClockSourceId;
    ReleaseStreamMutex();
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_CLIENT,
                "Clock source %lu%s: %!STATUS!", ClockSourceId, Force ? " (forced)" : "", status);
    return status;
}
#pragma code_seg()

STDMETHODIMP_(NTSTATUS) CAdapterCommon::GetUsbSpeed(PULONG Speed) {
    if (Speed == NULL) return STATUS_INVALID_PARAMETER;
    *Speed = m_UsbDevice.IsSuperSpeed() ? 3 : (m_UsbDevice.IsHighSpeed() ? 2 : 0);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::GetXrunCount(PULONG Count) {
    if (Count == NULL) return STATUS_INVALID_PARAMETER;
    *Count = (ULONG)InterlockedExchange(&m_XrunCount, 0);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::GetMargin(PULONG Margin) {
    if (Margin == NULL) return STATUS_INVALID_PARAMETER;
    *Margin = ReadULongNoFence(&m_OutputMargin);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::SetMargin(ULONG Margin) {
    if (Margin > ASIO_MARGIN_MAX) return STATUS_INVALID_PARAMETER;
    WriteULongNoFence(&m_OutputMargin, Margin);
    return STATUS_SUCCESS;
}

// Called by the capture DPC after each capture packet reached the capture
// ring: every client's queued reads, oldest first, take what the ring has
// for them; a read completes once it is full and its end becomes the
// client's capture time stamp.
VOID CAdapterCommon::ServeClientReads() {
    const ULONG blockAlign = m_DeviceFormat[ADAPTER_CAPTURE].BlockAlign;
    if (blockAlign == 0) return;
    LIST_ENTRY done;
    LIST_ENTRY failed;
    InitializeListHead(&done);
    InitializeListHead(&failed);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ClientListLock, &lock);
    for (PLIST_ENTRY link = m_ClientList.Flink; link != &m_ClientList; link = link->Flink) {
        ServeClient(ClientOfLink(link), blockAlign, &done, &failed);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    CompleteAll(&done, STATUS_SUCCESS, IO_SOUND_INCREMENT);
    CompleteAll(&failed, STATUS_UNSUCCESSFUL, IO_SOUND_INCREMENT);
}

// The read at the queue's head is filled in place, under the queue lock, so
// that its cancel routine waits for the copy.
VOID CAdapterCommon::ServeClient(AsioClientContext* Client, ULONG BlockAlign, PLIST_ENTRY Done, PLIST_ENTRY Failed) {
    KLOCK_QUEUE_HANDLE queueLock;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&Client->ReadQueueLock, &queueLock);
    while (!IsListEmpty(&Client->ReadQueue)) {
        PIRP irp = CONTAINING_RECORD(Client->ReadQueue.Flink, IRP, Tail.Overlay.ListEntry);
        const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
        const ULONG have = (ULONG)irp->IoStatus.Information;
        PUCHAR target = RequestData(irp);
        if (target == NULL || have > length) {
            RemoveHeadList(&Client->ReadQueue);
            if (ClaimQueuedRead(irp)) InsertTailList(Failed, &irp->Tail.Overlay.ListEntry);
            break;
        }
        const ULONG copied = CopyFromCaptureRing(&m_CaptureRing, &Client->ReadPosition, target + have, length - have);
        irp->IoStatus.Information = have + copied;
        if (have + copied < length) break;
        RemoveHeadList(&Client->ReadQueue);
        const ULONGLONG stamp = Client->ReadPosition / BlockAlign + m_CaptureRing.SampleBase;
        // The stamp is in place before the bit clears: a write that sees the
        // bit clear reads it.
        if ((ReadNoFence(&Client->Flags) & 1) != 0) {
            WriteULong64NoFence(&Client->CaptureTimeStamp, stamp);
            InterlockedAnd(&Client->Flags, ~1L);
        }
        if (ClaimQueuedRead(irp)) InsertTailList(Done, &irp->Tail.Overlay.ListEntry);
    }
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&queueLock);
}
