// The adapter's service to the private clients (IAdapterAsio): the client
// list, suspension and cancellation around power changes and removal, the
// buffer size, clock source, bus speed and output margin. Starting the
// streams and the playback path come with the streaming engine; until then
// Start and Write answer STATUS_NOT_IMPLEMENTED.
#include "adaptercommon.h"

#include "adaptercommon_startup.h"
#include "asiocontrol.h"
#include "client/clientpath.h"
#include "trace.h"

namespace {

BOOLEAN IsClient(const AsioClientContext* Context) { return Context != NULL && Context->Magic == ASIO_CLIENT_MAGIC; }

AsioClientContext* ClientOfLink(PLIST_ENTRY Link) { return CONTAINING_RECORD(Link, AsioClientContext, ClientLink); }

VOID CompleteAll(PLIST_ENTRY Requests, NTSTATUS Status) {
    while (!IsListEmpty(Requests)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(Requests), IRP, Tail.Overlay.ListEntry);
        irp->IoStatus.Status = Status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

}  // namespace

STDMETHODIMP_(VOID) CAdapterCommon::RegisterClient(AsioClientContext* Context) {
    if (!IsClient(Context)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "Not a client context: %p", Context);
        return;
    }
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ClientListLock, &lock);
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
        if (ClientOfLink(link)->Started) started = TRUE;
    }
    m_AnyClientStarted = started;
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
        while (!IsListEmpty(&client->ReadQueue)) InsertTailList(&cancelled, RemoveHeadList(&client->ReadQueue));
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&queueLock);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    CompleteAll(&cancelled, STATUS_CANCELLED);
}

VOID CAdapterCommon::SuspendClients() {
    LIST_ENTRY counters;
    InitializeListHead(&counters);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ClientListLock, &lock);
    for (PLIST_ENTRY link = m_ClientList.Flink; link != &m_ClientList; link = link->Flink) {
        AsioClientContext* client = ClientOfLink(link);
        client->Suspended = TRUE;
        KLOCK_QUEUE_HANDLE counterLock;
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&client->CounterLock, &counterLock);
        PIRP request = client->CounterRequest;
        client->CounterRequest = NULL;
        client->MappedCounter = NULL;
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&counterLock);
        if (request != NULL) InsertTailList(&counters, &request->Tail.Overlay.ListEntry);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    CompleteAll(&counters, STATUS_SUCCESS);
}

VOID CAdapterCommon::ResumeClients() {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ClientListLock, &lock);
    for (PLIST_ENTRY link = m_ClientList.Flink; link != &m_ClientList; link = link->Flink) {
        ClientOfLink(link)->Suspended = FALSE;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::Write(PIRP Irp) {
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
    IoCompleteRequest(Irp, IO_SOUND_INCREMENT);
    return STATUS_NOT_IMPLEMENTED;
}

#pragma code_seg("PAGE")
STDMETHODIMP_(NTSTATUS) CAdapterCommon::Start() {
    PAGED_CODE();
    AcquireStreamMutex();
    const NTSTATUS status = m_SurpriseRemoved ? STATUS_DELETE_PENDING : STATUS_NOT_IMPLEMENTED;
    ReleaseStreamMutex();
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
    }
    ReleaseStreamMutex();
    if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "Stop %!STATUS!", status);
    return status;
}
#pragma code_seg()

STDMETHODIMP_(NTSTATUS) CAdapterCommon::SetBufferSize(ULONG Samples) {
    if (Samples < ASIO_BUFFER_SIZE_MIN || Samples > ASIO_BUFFER_SIZE_MAX) return STATUS_INVALID_PARAMETER;
    RefreshClientState();
    if (!m_AnyClientStarted) {
        m_AsioBufferSize = Samples;
        return STATUS_SUCCESS;
    }
    return Samples == m_AsioBufferSize ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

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
    *Margin = m_OutputMargin;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::SetMargin(ULONG Margin) {
    if (Margin > ASIO_MARGIN_MAX) return STATUS_INVALID_PARAMETER;
    m_OutputMargin = Margin;
    return STATUS_SUCCESS;
}

// Called by the capture DPC after each capture packet reached the capture
// ring. The client reads come with the client service: nothing is queued yet.
VOID CAdapterCommon::ServeClientReads() {}
