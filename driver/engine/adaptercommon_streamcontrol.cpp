// Stream control of the adapter: the negotiated and configured formats of the
// two USB streams that Windows audio and the private clients share, their
// configuration on USB, start and stop under the stream-control mutex, and
// the WaveRT region queues.
#include "adaptercommon.h"

#include "trace.h"

namespace {

// The largest render transfer.
const ULONG RenderTransferLimit = 0x40000;

// Maps the BOOLEAN used in the interfaces to the index of the per-direction arrays. Callers pass
// !Capture to reach the opposite direction.
int DirectionIndex(BOOLEAN Capture) { return Capture ? ADAPTER_CAPTURE : ADAPTER_RENDER; }

PCSTR DirectionName(BOOLEAN Capture) { return Capture ? "Capture" : "Render"; }

// USB packets that one transfer of a direction spans.
ULONG PacketsPerTransfer(ULONG SpeedCode, ULONG SampleRate) {
    // The split falls between 48000 and 88200 Hz. On a high-speed bus, for example, 48000 Hz gives
    // 6 packets and 96000 Hz gives 8; a speed code that is neither super nor high gives 2 at any
    // rate.
    const BOOLEAN high = SampleRate >= 50000;
    if (SpeedCode == BUS_SPEED_SUPER) return high ? 4 : 3;
    if (SpeedCode == BUS_SPEED_HIGH) return high ? 8 : 6;
    return 2;
}

// Alternate setting 0 carries no stream, so it counts as not configured, and so does a missing
// record. StartStreamLocked relies on this to configure only what is not already streaming.
BOOLEAN IsConfigured(const StreamingInterfaceRecord* Record) {
    return Record != NULL && Record->CurrentAlternateSetting != 0;
}

}  // namespace

// PinId is only traced: each pin is reported as 2 channels of 32 bits at the adapter's current
// rate. SetStreamFormatLocked uses the same answer as the default for a direction nobody has
// opened.
STDMETHODIMP_(NTSTATUS) CAdapterCommon::GetStreamFormat(ULONG PinId, PULONG Channels, PULONG BitsPerSample,
                                                        PULONG SampleRate) {
    if (Channels == NULL || BitsPerSample == NULL || SampleRate == NULL) return STATUS_INVALID_PARAMETER;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_STREAM, "Pin %lu", PinId);
    *Channels = 2;
    *BitsPerSample = 32;
    *SampleRate = m_SampleRate;
    return STATUS_SUCCESS;
}

#pragma code_seg("PAGE")
STDMETHODIMP_(NTSTATUS) CAdapterCommon::SetStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels,
                                                        ULONG BitsPerSample, ULONG SampleRate) {
    PAGED_CODE();
    AcquireStreamMutex();
    // The checks and updates sit in a separate function so that its many early returns cannot
    // leave the mutex held. The "Locked" functions expect their caller to hold it.
    NTSTATUS status = SetStreamFormatLocked(Capture, FormatTag, Channels, BitsPerSample, SampleRate);
    ReleaseStreamMutex();
    return status;
}
#pragma code_seg()

// Stores without checking, so the caller must have validated the format. BlockAlign is the size of
// one frame in bytes: 2 channels of 24 bits give 3 * 2 = 6.
VOID CAdapterCommon::SetStreamFormatRecord(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG BitsPerSample,
                                           ULONG SampleRate) {
    StreamFormat* format = &m_StreamFormat[DirectionIndex(Capture)];
    format->FormatTag = FormatTag;
    format->Channels = Channels;
    format->BitsPerSample = BitsPerSample;
    format->SampleRate = SampleRate;
    format->BlockAlign = (BitsPerSample / 8) * Channels;
}

#pragma code_seg("PAGE")
NTSTATUS CAdapterCommon::SetStreamFormatLocked(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG BitsPerSample,
                                               ULONG SampleRate) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STREAM, "%s: tag %u, %lu channels, %lu bits, %lu Hz",
                DirectionName(Capture), FormatTag, Channels, BitsPerSample, SampleRate);
    // The rate cannot be changed through this path; a format has to name the rate the adapter
    // already runs at.
    if (SampleRate != m_SampleRate) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "%lu Hz is not the current %lu Hz", SampleRate, m_SampleRate);
        return STATUS_INVALID_PARAMETER;
    }
    const int self = DirectionIndex(Capture);
    const int other = DirectionIndex(!Capture);
    const StreamFormat& current = m_StreamFormat[self];
    // An unchanged format only marks the direction open, without asking the device again or
    // touching the other direction's record.
    if (current.Channels == Channels && current.BitsPerSample == BitsPerSample && current.SampleRate == SampleRate) {
        m_StreamOpen[self] = TRUE;
        return STATUS_SUCCESS;
    }
    // SampleRate equals m_SampleRate by now, so a difference means that the record dates from
    // before a rate change. It may not be replaced while the direction's stop event is
    // unsignalled, that is, while it still runs.
    if (current.SampleRate != SampleRate && KeReadStateEvent(&m_StopEvent[self]) == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "%s runs at %lu Hz", DirectionName(Capture), current.SampleRate);
        return STATUS_UNSUCCESSFUL;
    }
    // Both directions share one rate. If capture is open with a record at 44100 Hz, a render
    // format at 48000 Hz is refused until capture is closed or set again.
    if (m_StreamOpen[other] && m_StreamFormat[other].SampleRate != SampleRate) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "%s is open at %lu Hz", DirectionName(!Capture),
                    m_StreamFormat[other].SampleRate);
        return STATUS_UNSUCCESSFUL;
    }
    // Asked before anything is stored, so a refusal leaves both records and both open flags as
    // they were.
    NTSTATUS status =
        m_UsbDevice.IsFormatSupported(Capture, FormatTag, Channels, BitsPerSample, SampleRate, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "Format not supported %!STATUS!", status);
        return status;
    }
    // A start configures both directions, so the unopened one needs a usable format too. It gets
    // the default channels and bits at the new rate; an open one keeps its own format.
    if (!m_StreamOpen[other]) {
        ULONG channels = 0;
        ULONG bits = 0;
        ULONG rate = 0;
        GetStreamFormat(0, &channels, &bits, &rate);
        SetStreamFormatRecord(!Capture, FormatTag, channels, bits, SampleRate);
    }
    // Only the record changes here. The USB interface is set later, by ConfigureDirection during a
    // start.
    SetStreamFormatRecord(Capture, FormatTag, Channels, BitsPerSample, SampleRate);
    m_StreamOpen[self] = TRUE;
    return STATUS_SUCCESS;
}
#pragma code_seg()

STDMETHODIMP_(NTSTATUS) CAdapterCommon::ResetStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels,
                                                          ULONG BitsPerSample, ULONG SampleRate) {
    FlushRenderRegions(TRUE);
    return SetStreamFormat(Capture, FormatTag, Channels, BitsPerSample, SampleRate);
}

STDMETHODIMP_(VOID) CAdapterCommon::CloseStream(BOOLEAN Capture) {
    AcquireStreamMutex();
    // Clears only the open flag. The format record remains, but SetStreamFormatLocked may now
    // replace it with the default when the other direction is set.
    m_StreamOpen[DirectionIndex(Capture)] = FALSE;
    ReleaseStreamMutex();
}

#pragma code_seg("PAGE")
STDMETHODIMP_(NTSTATUS) CAdapterCommon::StartStream(BOOLEAN Capture) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STREAM, "%s start", DirectionName(Capture));
    AcquireStreamMutex();
    NTSTATUS status = StartStreamLocked(Capture);
    ReleaseStreamMutex();
    return status;
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::StopStream(BOOLEAN Capture) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STREAM, "%s stop", DirectionName(Capture));
    AcquireStreamMutex();
    NTSTATUS status = StopStreamLocked(Capture);
    ReleaseStreamMutex();
    return status;
}

// A start always concerns both directions.
NTSTATUS CAdapterCommon::StartStreamLocked(BOOLEAN Capture) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Capture);
    // The exchange takes the pending mark exactly once, so a single start does the restoring.
    // Failures are traced but do not stop the start.
    if (InterlockedExchange(&m_RestoreClockPending, 0) != 0) {
        NTSTATUS restored = SetClockSource(m_ClockSource, TRUE);
        NTSTATUS clock = m_UsbDevice.SetClockFrequency(TRUE);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STREAM, "Clock source %lu restored %!STATUS!, rate %!STATUS!",
                    m_ClockSource, restored, clock);
    }

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RunCountLock, &lock);
    // The count is sampled under its own lock, and the lock is released before m_PacketLock is
    // taken, so the two are never nested here.
    const BOOLEAN captureIdle = m_RunCount[ADAPTER_CAPTURE] == 0;
    KeReleaseInStackQueuedSpinLock(&lock);
    // With no user of capture, packets still on the filled list are left over from earlier
    // streaming. They go back to the free list; with a user present they must stay, since they
    // hold current data.
    if (captureIdle) {
        KeAcquireInStackQueuedSpinLock(&m_PacketLock, &lock);
        while (!IsListEmpty(&m_FilledPackets)) InsertTailList(&m_FreePackets, RemoveHeadList(&m_FilledPackets));
        KeReleaseInStackQueuedSpinLock(&lock);
    }

    // A format stored before a rate change is set again before it streams:
    // the device would run at its old rate under the filter of the new one.
    NTSTATUS status = STATUS_SUCCESS;
    // Indexed by direction, so playback must stand at ADAPTER_RENDER and capture at
    // ADAPTER_CAPTURE.
    StreamingInterfaceRecord* const records[] = {m_UsbDevice.GetPlaybackInterface(), m_UsbDevice.GetCaptureInterface()};
    for (int d = ADAPTER_RENDER; d <= ADAPTER_CAPTURE; d++) {
        // A direction that is already configured is exempt. The loop runs on after a mismatch, so
        // both directions are traced before the start fails.
        if (!IsConfigured(records[d]) && m_StreamFormat[d].SampleRate != m_SampleRate) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "%s format is at %lu Hz, the device at %lu Hz",
                        DirectionName(d == ADAPTER_CAPTURE), m_StreamFormat[d].SampleRate, m_SampleRate);
            status = STATUS_UNSUCCESSFUL;
        }
    }
    // Capture is set up before render. A direction that already streams is skipped, so a second
    // user joins it without its ring positions or transfer sizes being reset.
    if (NT_SUCCESS(status) && !IsConfigured(m_UsbDevice.GetCaptureInterface())) {
        m_RenderMixIndex = 0;
        status = ConfigureDirection(TRUE);
    }
    if (NT_SUCCESS(status) && !IsConfigured(m_UsbDevice.GetPlaybackInterface())) status = ConfigureDirection(FALSE);
    // Threads start only once both interfaces are configured, because each step runs only if the
    // one before it succeeded.
    if (NT_SUCCESS(status)) status = StartThread(TRUE);
    if (NT_SUCCESS(status)) status = StartThread(FALSE);
    if (NT_SUCCESS(status)) return STATUS_SUCCESS;

    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "Start failed %!STATUS!", status);
    // A direction that still has a user keeps streaming in its format.
    const BOOLEAN order[] = {TRUE, FALSE};
    // Undoes the start, capture first. Whether a direction needs a reset is read from its
    // interface record, because a start can fail after SetFormat has already selected a streaming
    // setting, for instance in ComputeRenderTransferSize.
    for (BOOLEAN capture : order) {
        KeAcquireInStackQueuedSpinLock(&m_RunCountLock, &lock);
        const BOOLEAN unused = m_RunCount[DirectionIndex(capture)] == 0;
        KeReleaseInStackQueuedSpinLock(&lock);
        StreamingInterfaceRecord* record =
            capture ? m_UsbDevice.GetCaptureInterface() : m_UsbDevice.GetPlaybackInterface();
        if (unused && IsConfigured(record)) ResetDirection(capture);
    }
    // The error that stopped the start is returned; results of the resets are not allowed to
    // replace it.
    return status;
}

// Mirrors the start: whichever direction is named, one use of each is given back, render before
// capture.
NTSTATUS CAdapterCommon::StopStreamLocked(BOOLEAN Capture) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Capture);
    StopDirection(FALSE);
    return StopDirection(TRUE);
}
#pragma code_seg()

// Gives back one use of each direction; a count never goes below 0.
NTSTATUS CAdapterCommon::StopLocked() { return StopStreamLocked(FALSE); }

#pragma code_seg("PAGE")
NTSTATUS CAdapterCommon::StopDirection(BOOLEAN Capture) {
    PAGED_CODE();
    // The use is given back before StopThreads is called. StopThreads takes no direction, so the
    // same call serves both.
    ReleaseRunCount(Capture);
    StopThreads();
    if (Capture) {
        FlushCaptureRegions();
    } else {
        // Called with TRUE because the render transfer lock is not held here.
        FlushRenderRegions(TRUE);
    }
    // The unit count and transfer size describe the render ring to running transfers, so they are
    // cleared only when neither direction has a thread left. ComputeRenderTransferSize sets them
    // again when render is next configured.
    if (!StreamThreadExists()) {
        m_UnitCount = 0;
        m_RenderTransferSize = 0;
    }
    return STATUS_SUCCESS;
}

// Turns the stored stream format into a running USB configuration. The stream's format and the
// device's are kept apart because SetFormat reports the channels and bits the device really uses,
// which may differ from those requested.
NTSTATUS CAdapterCommon::ConfigureDirection(BOOLEAN Capture) {
    PAGED_CODE();
    const int self = DirectionIndex(Capture);
    ULONG speed = 0;
    GetUsbSpeed(&speed);
    const StreamFormat& stream = m_StreamFormat[self];
    const ULONG packets = PacketsPerTransfer(speed, stream.SampleRate);
    m_PacketsPerTransfer[self] = packets;

    ULONG channels = 0;
    ULONG bits = 0;
    ULONG transferBytes = 0;
    NTSTATUS status = m_UsbDevice.SetFormat(Capture, stream.FormatTag, stream.Channels, stream.BitsPerSample,
                                            stream.SampleRate, packets, &channels, &bits, &transferBytes);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "%s not configured %!STATUS!", DirectionName(Capture), status);
        return status;
    }
    // The device-side values are stored only after SetFormat succeeded, so a failure leaves the
    // previous m_DeviceFormat in place.
    m_TransferBytes[self] = transferBytes;
    StreamFormat* device = &m_DeviceFormat[self];
    device->FormatTag = stream.FormatTag;
    device->Channels = channels;
    device->BitsPerSample = bits;
    device->SampleRate = stream.SampleRate;
    // Computed from the device's own channels and bits, not the stream's: 4 channels of 24 bits
    // give 12 bytes a frame even if the stream has 2 channels of 32 bits.
    device->BlockAlign = (bits / 8) * channels;
    // One pair of packet values serves both directions. That works because StartStreamLocked
    // refuses to configure a direction whose rate differs from the adapter's.
    m_BusPacketSize = BusPacketSize(speed);
    m_BusFramesPerPacket = BusBytesToFrames(speed, stream.SampleRate, m_BusPacketSize);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STREAM, "%s: %lu channels of %lu bits, %lu packets, %lu bytes",
                DirectionName(Capture), channels, bits, packets, transferBytes);
    // The rest prepares the render ring, which capture does not use.
    if (Capture) return STATUS_SUCCESS;

    KLOCK_QUEUE_HANDLE lock;
    // The positions are reset together under the ring's lock, so that code holding it, such as
    // AddToRenderRing, never sees a half-reset ring.
    KeAcquireInStackQueuedSpinLock(&m_RenderRing.Lock, &lock);
    m_RenderRing.PlayPosition = 0;
    WriteULongNoFence(&m_RenderTakenPosition, 0);
    WriteULongNoFence(&m_RenderFrameShift, 0);
    m_RenderRing.Lead = channels * 4096;
    // Places clearing one Lead behind play position 0, wrapped to the end of the ring. With 2
    // channels Lead is 8192, so ClearPosition becomes Capacity - 8192. A Lead of 0 must give 0,
    // since Capacity itself is not a position inside the ring.
    m_RenderRing.ClearPosition = m_RenderRing.Lead != 0 ? m_RenderRing.Capacity - m_RenderRing.Lead : 0;
    KeReleaseInStackQueuedSpinLock(&lock);
    return ComputeRenderTransferSize();
}
#pragma code_seg()

// At the rate the render direction was configured with, so that the units
// are those of its transfers.
NTSTATUS CAdapterCommon::ComputeRenderTransferSize() {
    ULONG speed = 0;
    GetUsbSpeed(&speed);
    const ULONG unit = BusPacketSize(speed) * PacketsPerTransfer(speed, m_DeviceFormat[ADAPTER_RENDER].SampleRate);
    const ULONG capacity = m_RenderRing.Capacity;
    // Zeroed first, so the early return below leaves no size from an earlier configuration behind.
    m_RenderTransferSize = 0;
    m_RenderSlotIndex = 0;
    m_UnitCount = capacity / unit;
    // The ring must hold whole units, or a transfer would run across its end.
    if (capacity % unit != 0) return STATUS_UNSUCCESSFUL;
    const ULONG largest = capacity < RenderTransferLimit ? capacity : RenderTransferLimit;
    // Searches downwards for the largest transfer within the limit that divides the ring evenly.
    // With a unit of 4096 bytes and a ring of 0x60000 there are 96 units; the limit allows 64, but
    // the first divisor of 96 met is 48, giving transfers of 196608 bytes. One unit always
    // divides, so the size stays 0 only if not even one fits the limit.
    for (ULONG n = largest / unit; n >= 1; n--) {
        if (m_UnitCount % n == 0) {
            m_RenderTransferSize = n * unit;
            break;
        }
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STREAM, "Render: %lu units of %lu bytes, transfers of %lu bytes",
                m_UnitCount, unit, m_RenderTransferSize);
    return m_RenderTransferSize != 0 && m_UnitCount != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

#pragma code_seg("PAGE")
// The zero-bandwidth alternate setting.
NTSTATUS CAdapterCommon::ResetDirection(BOOLEAN Capture) {
    PAGED_CODE();
    // Zero format values and no outputs ask for no stream at all. A failure is traced and
    // returned, though StartStreamLocked goes on without using it.
    NTSTATUS status = m_UsbDevice.SetFormat(Capture, 0, 0, 0, 0, 0, NULL, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "%s not reset %!STATUS!", DirectionName(Capture), status);
    }
    return status;
}
#pragma code_seg()

STDMETHODIMP_(NTSTATUS) CAdapterCommon::SetWaveRtActive(BOOLEAN Capture) {
    // Written without the stream mutex or a fence, so a reader may rely on the flag itself but not
    // on the order of other writes around it.
    WriteBooleanNoFence(&m_WaveRtActive[DirectionIndex(Capture)], TRUE);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::ClearWaveRtActive(BOOLEAN Capture) {
    WriteBooleanNoFence(&m_WaveRtActive[DirectionIndex(Capture)], FALSE);
    return STATUS_SUCCESS;
}

// Only the pointer is stored, not the data, so the memory must stay valid until the region is used
// up or flushed. The caller is not told when a region is dropped for lack of memory.
STDMETHODIMP_(VOID) CAdapterCommon::QueueRenderRegion(PVOID Data, ULONG Length) {
    if (Data == NULL || Length == 0) return;
    auto* region = static_cast<WaveRtRegion*>(ExAllocateFromNPagedLookasideList(&m_RegionLookaside));
    if (region == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_STREAM, "Render region of %lu bytes dropped", Length);
        return;
    }
    // Start keeps the beginning of the region while Cursor can move through it; both begin at the
    // same address, with Remaining at the full length.
    region->Start = region->Cursor = static_cast<PUCHAR>(Data);
    region->Remaining = Length;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RegionQueueLock[ADAPTER_RENDER], &lock);
    // Added at the tail, so regions are taken in the order they were queued.
    InsertTailList(&m_RegionQueue[ADAPTER_RENDER], &region->Link);
    KeReleaseInStackQueuedSpinLock(&lock);
}

// Capture counterpart of QueueRenderRegion, with its own queue and lock but the same lookaside
// list, so a region from either queue is freed the same way.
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

// Bundles pointers to the queue, its lock and the allocator; nothing is copied or locked here. The
// code that receives it takes the lock itself, so the caller must not hold it already.
RegionQueue CAdapterCommon::RegionQueueOf(BOOLEAN Capture) {
    const int d = DirectionIndex(Capture);
    RegionQueue queue = {&m_RegionQueue[d], &m_RegionQueueLock[d], &m_RegionLookaside};
    return queue;
}

// Walks the list under its lock. The result is a snapshot that may be out of date as soon as the
// lock is released.
ULONG CAdapterCommon::GetQueuedRegionCount(BOOLEAN Capture) {
    const int d = DirectionIndex(Capture);
    ULONG count = 0;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RegionQueueLock[d], &lock);
    for (PLIST_ENTRY link = m_RegionQueue[d].Flink; link != &m_RegionQueue[d]; link = link->Flink) count++;
    KeReleaseInStackQueuedSpinLock(&lock);
    return count;
}

VOID CAdapterCommon::FlushRenderRegions(BOOLEAN WithTransferLock) {
    KLOCK_QUEUE_HANDLE transferLock;
    // The transfer lock is always taken outside the queue lock; the reverse order elsewhere could
    // deadlock. A caller that already holds it must pass FALSE, because a spin lock cannot be
    // acquired twice by the same processor.
    if (WithTransferLock) KeAcquireInStackQueuedSpinLock(&m_RenderTransferLock, &transferLock);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RegionQueueLock[ADAPTER_RENDER], &lock);
    while (!IsListEmpty(&m_RegionQueue[ADAPTER_RENDER])) {
        // The list entry's address is freed as the region's address, which is right only while
        // Link is the first member of WaveRtRegion.
        ExFreeToNPagedLookasideList(&m_RegionLookaside, RemoveHeadList(&m_RegionQueue[ADAPTER_RENDER]));
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    if (WithTransferLock) KeReleaseInStackQueuedSpinLock(&transferLock);
}

// Takes only the queue lock, with no transfer lock around it, and relies on the same position of
// Link when freeing.
VOID CAdapterCommon::FlushCaptureRegions() {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RegionQueueLock[ADAPTER_CAPTURE], &lock);
    while (!IsListEmpty(&m_RegionQueue[ADAPTER_CAPTURE])) {
        ExFreeToNPagedLookasideList(&m_RegionLookaside, RemoveHeadList(&m_RegionQueue[ADAPTER_CAPTURE]));
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

// Judges by the thread pointers alone, so a thread counts as existing until its m_Thread entry is
// set to NULL, whether or not it still does any work.
BOOLEAN CAdapterCommon::StreamThreadExists() const {
    return m_Thread[ADAPTER_RENDER] != NULL || m_Thread[ADAPTER_CAPTURE] != NULL;
}
