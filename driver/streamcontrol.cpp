// Stream control of the adapter: the formats and the start and stop of the
// two USB streams shared by Windows audio and the private clients, and the
// WaveRT region queues. The format negotiation and the stream start come with
// the streaming engine and answer STATUS_NOT_IMPLEMENTED until then; stopping,
// closing and the region queues work as they will.
#include "adaptercommon.h"

#include "trace.h"

namespace {

// A stretch of a WaveRT buffer queued for the engine to fill or drain.
struct WaveRtRegion {
    LIST_ENTRY Link;
    PUCHAR Start;
    PUCHAR Cursor;
    ULONG Remaining;
};
// Regions of both directions come from m_RegionLookaside; a structure that outgrew its entries
// would write past the end of each allocation.
static_assert(sizeof(WaveRtRegion) <= 40, "WaveRT regions come from 40-byte lookaside entries");

// The result indexes the per-direction arrays: formats, open marks, run counts, queues and
// threads.
int DirectionIndex(BOOLEAN Capture) { return Capture ? ADAPTER_CAPTURE : ADAPTER_RENDER; }

}  // namespace

// PinId is only traced. The answer is the default format, two channels of 32 bits at the current
// device rate, and not what a client has set; SetStreamFormatLocked uses it to fill in a direction
// that nobody has open.
STDMETHODIMP_(NTSTATUS) CAdapterCommon::GetStreamFormat(ULONG PinId, PULONG Channels, PULONG BitsPerSample,
                                                        PULONG SampleRate) {
    if (Channels == NULL || BitsPerSample == NULL || SampleRate == NULL) return STATUS_INVALID_PARAMETER;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_STREAM, "Pin %lu", PinId);
    *Channels = 2;
    *BitsPerSample = 32;
    *SampleRate = m_SampleRate;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::SetStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels,
                                                        ULONG BitsPerSample, ULONG SampleRate) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "%s format tag %u, %lu channels, %lu bits, %lu Hz: not built",
                Capture ? "Capture" : "Render", FormatTag, Channels, BitsPerSample, SampleRate);
    return STATUS_NOT_IMPLEMENTED;
}

// The queued render regions are dropped before the mutex is taken, and they stay dropped even if
// the new format is then refused.
STDMETHODIMP_(NTSTATUS) CAdapterCommon::ResetStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels,
                                                          ULONG BitsPerSample, ULONG SampleRate) {
    FlushRenderRegions(TRUE);
    return SetStreamFormat(Capture, FormatTag, Channels, BitsPerSample, SampleRate);
}

// Clears the open mark and leaves threads, run counts and the stored record alone. From then on a
// format set for the other direction no longer has to match this one's rate and overwrites this
// record with the default.
STDMETHODIMP_(VOID) CAdapterCommon::CloseStream(BOOLEAN Capture) {
    AcquireStreamMutex();
    m_StreamOpen[DirectionIndex(Capture)] = FALSE;
    ReleaseStreamMutex();
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::StartStream(BOOLEAN Capture) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "%s start: not built", Capture ? "Capture" : "Render");
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::StopStream(BOOLEAN Capture) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_STREAM, "%s stop", Capture ? "Capture" : "Render");
    AcquireStreamMutex();
    NTSTATUS status = StopLocked();
    ReleaseStreamMutex();
    return status;
}

// Gives back one use of each direction; a count never goes below 0.
NTSTATUS CAdapterCommon::StopLocked() {
    for (int d = 0; d < 2; d++) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&m_RunCountLock, &lock);
        if (m_RunCount[d] > 0 && --m_RunCount[d] == 0) KeSetEvent(&m_StopEvent[d], IO_NO_INCREMENT, FALSE);
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    StopThreads();
    FlushCaptureRegions();
    FlushRenderRegions(TRUE);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::SetWaveRtActive(BOOLEAN Capture) {
    m_WaveRtActive[DirectionIndex(Capture)] = TRUE;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::ClearWaveRtActive(BOOLEAN Capture) {
    m_WaveRtActive[DirectionIndex(Capture)] = FALSE;
    return STATUS_SUCCESS;
}

// Appends a piece of a WaveRT buffer to the render queue. Only the pointer is stored, so the
// memory must stay valid until the region is consumed or flushed. Empty regions are ignored, and
// when no entry can be allocated the region is dropped with a trace, which the caller does not
// learn of.
STDMETHODIMP_(VOID) CAdapterCommon::QueueRenderRegion(PVOID Data, ULONG Length) {
    if (Data == NULL || Length == 0) return;
    auto* region = static_cast<WaveRtRegion*>(ExAllocateFromNPagedLookasideList(&m_RegionLookaside));
    if (region == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_STREAM, "Render region of %lu bytes dropped", Length);
        return;
    }
    // A new region is untouched: the cursor stands at the start and the whole length remains.
    region->Start = region->Cursor = static_cast<PUCHAR>(Data);
    region->Remaining = Length;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RegionQueueLock[ADAPTER_RENDER], &lock);
    InsertTailList(&m_RegionQueue[ADAPTER_RENDER], &region->Link);
    KeReleaseInStackQueuedSpinLock(&lock);
}

// Works as QueueRenderRegion does, on the capture queue, except that a region of length 0 is
// queued here.
STDMETHODIMP_(VOID) CAdapterCommon::QueueCaptureRegion(PVOID Data, ULONG Length) {
    if (Data == NULL) return;
    auto* region = static_cast<WaveRtRegion*>(ExAllocateFromNPagedLookasideList(&m_RegionLookaside));
    if (region == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_STREAM, "Capture region of %lu bytes dropped", Length);
        return;
    }
    region->Start = region->Cursor = static_cast<PUCHAR>(Data);
    region->Remaining = Length;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RegionQueueLock[ADAPTER_CAPTURE], &lock);
    InsertTailList(&m_RegionQueue[ADAPTER_CAPTURE], &region->Link);
    KeReleaseInStackQueuedSpinLock(&lock);
}

// WithTransferLock is FALSE for a caller that already holds m_RenderTransferLock, because taking a
// queued spin lock twice on one processor deadlocks. The transfer lock is taken outside the queue
// lock, and other code that needs both must keep that order.
VOID CAdapterCommon::FlushRenderRegions(BOOLEAN WithTransferLock) {
    KLOCK_QUEUE_HANDLE transferLock;
    if (WithTransferLock) KeAcquireInStackQueuedSpinLock(&m_RenderTransferLock, &transferLock);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RegionQueueLock[ADAPTER_RENDER], &lock);
    while (!IsListEmpty(&m_RegionQueue[ADAPTER_RENDER])) {
        // The list link is freed as if it were the region itself, which requires Link to be the
        // first member of WaveRtRegion.
        ExFreeToNPagedLookasideList(&m_RegionLookaside, RemoveHeadList(&m_RegionQueue[ADAPTER_RENDER]));
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    // Released last because its handle holds the IRQL from before both locks; restoring that
    // earlier would lower the IRQL while the queue lock was still held.
    if (WithTransferLock) KeReleaseInStackQueuedSpinLock(&transferLock);
}

// Needs no transfer lock, unlike the render flush. The buffers behind the regions are not freed,
// just the entries that describe them.
VOID CAdapterCommon::FlushCaptureRegions() {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RegionQueueLock[ADAPTER_CAPTURE], &lock);
    while (!IsListEmpty(&m_RegionQueue[ADAPTER_CAPTURE])) {
        ExFreeToNPagedLookasideList(&m_RegionLookaside, RemoveHeadList(&m_RegionQueue[ADAPTER_CAPTURE]));
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

// Ends the streaming thread of every direction that has no use left. No
// thread is started before the streaming engine exists.
VOID CAdapterCommon::StopThreads() {
    for (int d = 0; d < 2; d++) {
        PKTHREAD thread = m_Thread[d];
        if (thread == NULL || m_RunCount[d] != 0) continue;
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread);
        m_Thread[d] = NULL;
    }
}

BOOLEAN CAdapterCommon::StreamThreadExists() const {
    return m_Thread[ADAPTER_RENDER] != NULL || m_Thread[ADAPTER_CAPTURE] != NULL;
}
