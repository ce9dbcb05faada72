// The streaming threads, the transfer chains and the DPCs that move audio
// between the unit and the adapter's rings. The capture side is the clock of
// the engine: each captured transfer is appended to the capture ring, served to
// the clients, converted into WaveRT, and drives the render mix and the ring
// upkeep. The render side streams the render ring to the unit in fixed slices.
#include "adaptercommon.h"

#include "client/clientpath.h"
#include "wavert/miniportwavert.h"
#include "trace.h"

namespace {

const LONGLONG ClockValidTimeout = -1000000;  // 100 ms
const LONGLONG ClockPollInterval = -10000;    // 1 ms

int DirectionIndex(BOOLEAN Capture) { return Capture ? ADAPTER_CAPTURE : ADAPTER_RENDER; }

BOOLEAN IsDeviceGoneStatus(NTSTATUS Status) {
    return Status == STATUS_NO_SUCH_DEVICE || Status == STATUS_DEVICE_NOT_CONNECTED || Status == STATUS_DELETE_PENDING;
}

BOOLEAN IsSignalled(PKEVENT Event) { return KeReadStateEvent(Event) != 0; }

AsioClientContext* ClientOfLink(PLIST_ENTRY Link) { return CONTAINING_RECORD(Link, AsioClientContext, ClientLink); }

// Takes one pending unit of work when there is one.
BOOLEAN TakeOne(volatile LONG* Pending) {
    LONG seen = ReadNoFence(Pending);
    while (seen > 0) {
        const LONG before = InterlockedCompareExchange(Pending, seen - 1, seen);
        if (before == seen) return TRUE;
        seen = before;
    }
    return FALSE;
}

// Frames that Bytes of a capture transfer bring: F in every whole packet, and
// the whole frames among the first F of a last, short packet (the rest of a
// packet is padding when the device's containers are smaller than 32 bits).
ULONG FramesReceived(ULONG Bytes, ULONG PacketSize, ULONG FramesPerPacket, ULONG BlockAlign) {
    if (PacketSize == 0 || BlockAlign == 0) return 0;
    const ULONG packetFrameBytes = FramesPerPacket * BlockAlign;
    const ULONG rest = Bytes % PacketSize;
    return Bytes / PacketSize * FramesPerPacket + (rest < packetFrameBytes ? rest : packetFrameBytes) / BlockAlign;
}

// Frames a clock of Rate can have run since the performance counter read
// Start, with a sixteenth to spare for a fast one; no bound without a rate.
ULONGLONG FramesPlayableSince(LONGLONG Start, ULONG Rate) {
    LARGE_INTEGER frequency;
    const LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
    if (Rate == 0 || frequency.QuadPart <= 0) return ~0ULL;
    if (now.QuadPart <= Start) return 0;
    const ULONGLONG ticks = (ULONGLONG)(now.QuadPart - Start);
    const ULONGLONG perSecond = (ULONGLONG)frequency.QuadPart;
    const ULONGLONG frames = ticks / perSecond * Rate + (ticks % perSecond) * Rate / perSecond + 1;
    return frames + frames / 16;
}

}  // namespace

VOID CAdapterCommon::InitializeStreamingEngine() {
    m_UnitCount = 0;
    m_RenderTransferSize = 0;
    m_RenderSlotIndex = 0;
    m_BusPacketSize = 0;
    m_BusFramesPerPacket = 0;
    m_RenderMixIndex = 0;
    m_RenderTakenPosition = 0;
    m_RenderTakenFrames = 0;
    m_RenderStartCounter = 0;
    m_RenderBusRunning = FALSE;
    m_RenderSliceTaken = FALSE;
    m_RenderFrameShift = 0;
    m_CaptureFrameCounter = 0;
    m_CaptureTransfersDropped = 0;
    m_RenderRing.Capacity = STREAM_RING_BYTES;
    m_RenderRing.ClearPosition = 0;
    m_RenderRing.PlayPosition = 0;
    m_RenderRing.Lead = 0;
    KeInitializeSpinLock(&m_RenderRing.Lock);
    m_CaptureRing.WriteIndex = 0;
    m_CaptureRing.SampleBase = 0;
    InitializeListHead(&m_FreePackets);
    InitializeListHead(&m_FilledPackets);
    KeInitializeSpinLock(&m_PacketLock);
    for (ULONG i = 0; i < CAPTURE_PACKET_COUNT; i++) InsertTailList(&m_FreePackets, &m_CapturePackets[i].Link);
    InitializeListHead(&m_RenderFreeDescriptors);
    InitializeListHead(&m_CompletedRenders);
    KeInitializeSpinLock(&m_CompletedRenderLock);
    for (int d = 0; d < 2; d++) {
        m_InFlight[d] = 0;
        KeInitializeSpinLock(&m_InFlightLock[d]);
    }
    KeInitializeDpc(&m_Dpc[ADAPTER_RENDER], RenderDpcRoutine, this);
    KeInitializeDpc(&m_Dpc[ADAPTER_CAPTURE], CaptureDpcRoutine, this);
    m_CaptureDpcBusy = 0;
    m_RenderLinksPending = 0;
    m_RenderSubmitter = 0;
}

// --- Threads ---

#pragma code_seg("PAGE")
NTSTATUS CAdapterCommon::StartThread(BOOLEAN Capture) {
    PAGED_CODE();
    const int d = DirectionIndex(Capture);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RunCountLock, &lock);
    const LONG count = ++m_RunCount[d];
    if (count == 1) KeClearEvent(&m_StopEvent[d]);
    KeReleaseInStackQueuedSpinLock(&lock);
    if (count != 1) return STATUS_SUCCESS;

    NTSTATUS status = STATUS_SUCCESS;
    if (Capture) {
        m_CaptureFrameCounter = 0;
        m_CaptureTransfersDropped = 0;
        m_RenderTakenFrames = 0;
        m_CaptureRing.WriteIndex = 0;
        m_CaptureRing.SampleBase = 0;
        if (!WaitClockValid(ClockValidTimeout)) status = STATUS_UNSUCCESSFUL;
    } else {
        KeInitializeSemaphore(&m_RenderSemaphore, RENDER_CHAIN_LIMIT, RENDER_CHAIN_LIMIT);
    }
    HANDLE handle = NULL;
    if (NT_SUCCESS(status)) {
        status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL,
                                      Capture ? CaptureThreadRoutine : RenderThreadRoutine, this);
    }
    if (NT_SUCCESS(status)) {
        PVOID thread = NULL;
        status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, NULL);
        ZwClose(handle);
        if (NT_SUCCESS(status)) InterlockedExchangePointer((PVOID volatile*)&m_Thread[d], thread);
    }
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "%s thread not started %!STATUS!", Capture ? "Capture" : "Render",
                    status);
        ReleaseRunCount(Capture);
        return status;
    }
    SetRunEvent(Capture);
    return STATUS_SUCCESS;
}
#pragma code_seg()

VOID CAdapterCommon::ReleaseRunCount(BOOLEAN Capture) {
    const int d = DirectionIndex(Capture);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RunCountLock, &lock);
    if (m_RunCount[d] > 0 && --m_RunCount[d] == 0) KeSetEvent(&m_StopEvent[d], IO_NO_INCREMENT, FALSE);
    KeReleaseInStackQueuedSpinLock(&lock);
}

#pragma code_seg("PAGE")
// Ends the thread of every direction that has no user left. Its DPC may still
// be queued or running on another processor when the thread has gone: it is
// waited for, so that nothing runs against the counts the stop resets.
VOID CAdapterCommon::StopThreads() {
    PAGED_CODE();
    const BOOLEAN order[] = {TRUE, FALSE};
    for (BOOLEAN capture : order) {
        const int d = DirectionIndex(capture);
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&m_RunCountLock, &lock);
        const BOOLEAN unused = m_RunCount[d] == 0;
        KeReleaseInStackQueuedSpinLock(&lock);
        if (!unused) continue;
        PVOID thread = InterlockedExchangePointer((PVOID volatile*)&m_Thread[d], NULL);
        if (thread == NULL) continue;
        ClearRunEvent(capture);
        // The render thread aborts its own pipe.
        if (capture) {
            NTSTATUS status = AbortDataPipe(TRUE);
            if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_STREAM, "Capture abort %!STATUS!", status);
        }
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread);
        KeFlushQueuedDpcs();
        CloseStream(capture);
    }
}
#pragma code_seg()

NTSTATUS CAdapterCommon::SetRunEvent(BOOLEAN Capture) {
    KeSetEvent(&m_RunEvent[DirectionIndex(Capture)], IO_SOUND_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterCommon::ClearRunEvent(BOOLEAN Capture) {
    KeClearEvent(&m_RunEvent[DirectionIndex(Capture)]);
    return STATUS_SUCCESS;
}

#pragma code_seg("PAGE")
BOOLEAN CAdapterCommon::WaitClockValid(LONGLONG Timeout) {
    PAGED_CODE();
    if (!m_UsbDevice.IsAudioClass20()) return TRUE;
    StreamingInterfaceRecord* playback = m_UsbDevice.GetPlaybackInterface();
    CClock* clock = playback != NULL && playback->Terminal != NULL ? playback->Terminal->GetClock() : NULL;
    if (clock == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "No playback clock to wait for");
        return FALSE;
    }
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = Timeout;
    KeSetTimer(&timer, due, NULL);
    for (;;) {
        if (clock->IsClockValid()) {
            KeCancelTimer(&timer);
            return TRUE;
        }
        if (KeReadStateTimer(&timer)) {
            KeCancelTimer(&timer);
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "Clock %u stays invalid", clock->GetID());
            return FALSE;
        }
        LARGE_INTEGER poll;
        poll.QuadPart = ClockPollInterval;
        KeDelayExecutionThread(KernelMode, FALSE, &poll);
    }
}
#pragma code_seg()

VOID CAdapterCommon::RenderThreadRoutine(PVOID Context) {
    static_cast<CAdapterCommon*>(Context)->RunRenderThread();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID CAdapterCommon::CaptureThreadRoutine(PVOID Context) {
    static_cast<CAdapterCommon*>(Context)->CaptureLoop();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID CAdapterCommon::RunRenderThread() {
    KLOCK_QUEUE_HANDLE lock;
    for (ULONG i = 0; i < RENDER_CHAIN_LIMIT; i++) {
        auto* descriptor = static_cast<AudioTransfer*>(ExAllocateFromNPagedLookasideList(&m_TransferLookaside));
        if (descriptor == NULL) continue;
        RtlZeroMemory(descriptor, sizeof(*descriptor));
        descriptor->Buffer = m_RenderRing.Data + i * m_RenderTransferSize;
        KeAcquireInStackQueuedSpinLock(&m_RenderTransferLock, &lock);
        InsertTailList(&m_RenderFreeDescriptors, &descriptor->Link);
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    RenderLoop();
    KeAcquireInStackQueuedSpinLock(&m_RenderTransferLock, &lock);
    while (!IsListEmpty(&m_RenderFreeDescriptors)) {
        ExFreeToNPagedLookasideList(&m_TransferLookaside,
                                    CONTAINING_RECORD(RemoveHeadList(&m_RenderFreeDescriptors), AudioTransfer, Link));
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID CAdapterCommon::BeginChain(BOOLEAN Capture) {
    const int d = DirectionIndex(Capture);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_InFlightLock[d], &lock);
    if (m_InFlight[d]++ == 0) {
        KeClearEvent(&m_DrainedEvent[d]);
        if (!Capture) NoteRenderBusRunning(TRUE);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

// The bus takes the render ring from the first chain's start, from the taken
// position on, until the last chain has ended. A first chain starts on the
// slice after the last one sent, which after a park or a recovery lies
// further round the ring than the capture count has come: the frame shift
// follows it.
VOID CAdapterCommon::NoteRenderBusRunning(BOOLEAN Running) {
    const ULONG ringFrames = BytesToFrames(FALSE, m_RenderRing.Capacity);
    const ULONG startFrame = BytesToFrames(FALSE, m_RenderSlotIndex * m_RenderTransferSize);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_PacketLock, &lock);
    m_RenderBusRunning = Running;
    m_RenderSliceTaken = FALSE;
    m_RenderTakenFrames = m_CaptureFrameCounter;
    if (Running) m_RenderStartCounter = KeQueryPerformanceCounter(NULL).QuadPart;
    if (Running && ringFrames != 0) {
        const ULONG captured = (ULONG)(m_CaptureFrameCounter % ringFrames);
        WriteULongNoFence(&m_RenderFrameShift, (startFrame % ringFrames + ringFrames - captured) % ringFrames);
    }
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
}

VOID CAdapterCommon::RenderLoop() {
    KeClearEvent(&m_ErrorEvent[ADAPTER_RENDER]);
    PVOID objects[] = {&m_StopEvent[ADAPTER_RENDER], &m_ErrorEvent[ADAPTER_RENDER], &m_RunEvent[ADAPTER_RENDER]};
    for (;;) {
        KeWaitForSingleObject(&m_RenderSemaphore, Executive, KernelMode, FALSE, NULL);
        NTSTATUS wait = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (wait == STATUS_WAIT_0) {
            KeReleaseSemaphore(&m_RenderSemaphore, IO_NO_INCREMENT, 1, FALSE);
            AbortDataPipe(FALSE);
            KeWaitForSingleObject(&m_DrainedEvent[ADAPTER_RENDER], Executive, KernelMode, FALSE, NULL);
            if (!DeviceUnavailable()) ResetDataPipe(FALSE);
            ResetDirection(FALSE);
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLock(&m_RenderRing.Lock, &lock);
            RtlZeroMemory(m_RenderRing.Data, m_RenderRing.Capacity);
            KeReleaseInStackQueuedSpinLock(&lock);
            return;
        }
        if (wait == STATUS_WAIT_0 + 1) {
            RecoverRenderPipe();
            continue;
        }
        if (DeviceUnavailable()) {
            // Nothing can be sent any more: both threads take their stop path.
            NoteDeviceGone(STATUS_NO_SUCH_DEVICE);
            KeReleaseSemaphore(&m_RenderSemaphore, IO_NO_INCREMENT, 1, FALSE);
            continue;
        }
        BeginChain(FALSE);
        SubmitRenderTransfer(NULL);
    }
}

VOID CAdapterCommon::RecoverRenderPipe() {
    KeReleaseSemaphore(&m_RenderSemaphore, IO_NO_INCREMENT, 1, FALSE);
    AbortDataPipe(FALSE);
    KeWaitForSingleObject(&m_DrainedEvent[ADAPTER_RENDER], Executive, KernelMode, FALSE, NULL);
    if (DeviceUnavailable()) {
        KeClearEvent(&m_ErrorEvent[ADAPTER_RENDER]);
        return;
    }
    if (DeviceParked()) {
        KeClearEvent(&m_RunEvent[ADAPTER_RENDER]);
        KeClearEvent(&m_ErrorEvent[ADAPTER_RENDER]);
        return;
    }
    ResetDataPipe(FALSE);
    KeClearEvent(&m_ErrorEvent[ADAPTER_RENDER]);
    // The WaveRT render position starts again only for a stream that plays,
    // and the active flag stays as the stream left it: the engine must not
    // start mixing a stream that is not in RUN, or zero client playback for it.
    auto* miniport = (IMiniportWaveRTPrivate*)ReadPointerNoFence((PVOID const volatile*)&m_WaveMiniport);
    if (miniport != NULL && IsWaveRtActive(FALSE)) miniport->ResetRenderPosition(0);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STREAM, "Render pipe recovered");
}

VOID CAdapterCommon::CaptureLoop() {
    KeClearEvent(&m_ErrorEvent[ADAPTER_CAPTURE]);
    KeWaitForSingleObject(&m_CaptureSemaphore, Executive, KernelMode, FALSE, NULL);
    PVOID objects[] = {&m_StopEvent[ADAPTER_CAPTURE], &m_ErrorEvent[ADAPTER_CAPTURE], &m_RunEvent[ADAPTER_CAPTURE]};
    for (;;) {
        NTSTATUS wait = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (wait == STATUS_WAIT_0) {
            KeReleaseSemaphore(&m_CaptureSemaphore, IO_NO_INCREMENT, 1, FALSE);
            KeWaitForSingleObject(&m_DrainedEvent[ADAPTER_CAPTURE], Executive, KernelMode, FALSE, NULL);
            if (!DeviceUnavailable()) ResetDataPipe(TRUE);
            ResetDirection(TRUE);
            return;
        }
        if (wait == STATUS_WAIT_0 + 1) {
            RecoverCapturePipe();
            continue;
        }
        if (DeviceUnavailable()) {
            NoteDeviceGone(STATUS_NO_SUCH_DEVICE);
            continue;
        }
        BeginChain(TRUE);
        SubmitCaptureTransfer(NULL);
        KeWaitForSingleObject(&m_CaptureSemaphore, Executive, KernelMode, FALSE, NULL);
    }
}

VOID CAdapterCommon::RecoverCapturePipe() {
    KeReleaseSemaphore(&m_CaptureSemaphore, IO_NO_INCREMENT, 1, FALSE);
    AbortDataPipe(FALSE);
    AbortDataPipe(TRUE);
    KeWaitForSingleObject(&m_DrainedEvent[ADAPTER_CAPTURE], Executive, KernelMode, FALSE, NULL);
    if (DeviceUnavailable()) {
        KeSetEvent(&m_StopEvent[ADAPTER_RENDER], IO_NO_INCREMENT, FALSE);
    } else if (DeviceParked()) {
        KeClearEvent(&m_RunEvent[ADAPTER_CAPTURE]);
    } else {
        ResetDataPipe(TRUE);
    }
    KeClearEvent(&m_ErrorEvent[ADAPTER_CAPTURE]);
    KeWaitForSingleObject(&m_CaptureSemaphore, Executive, KernelMode, FALSE, NULL);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STREAM, "Capture pipe recovered");
}

// --- Device state ---

// A device-gone status marks the adapter for good and stops both threads.
BOOLEAN CAdapterCommon::NoteDeviceGone(NTSTATUS Status) {
    if (!IsDeviceGoneStatus(Status)) return FALSE;
    if (!ReadBooleanNoFence(&m_DeviceGone)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "Device gone %!STATUS!", Status);
    }
    WriteBooleanNoFence(&m_DeviceGone, TRUE);
    KeSetEvent(&m_StopEvent[ADAPTER_RENDER], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&m_StopEvent[ADAPTER_CAPTURE], IO_NO_INCREMENT, FALSE);
    return TRUE;
}

BOOLEAN CAdapterCommon::DeviceUnavailable() const {
    return ReadBooleanNoFence(&m_DeviceGone) || ReadBooleanNoFence(&m_SurpriseRemoved);
}

static_assert(sizeof(DEVICE_POWER_STATE) == sizeof(LONG), "the power state is read and written as a LONG");

DEVICE_POWER_STATE CAdapterCommon::DevicePowerState() const {
    return (DEVICE_POWER_STATE)ReadNoFence((LONG const volatile*)&m_DevicePowerState);
}

// A new state leaves no power-down pending.
VOID CAdapterCommon::SetDevicePowerState(DEVICE_POWER_STATE State) {
    WriteNoFence((LONG volatile*)&m_DevicePowerState, State);
    WriteBooleanNoFence(&m_PowerDownPending, FALSE);
}

BOOLEAN CAdapterCommon::DeviceParked() const {
    return ReadBooleanNoFence(&m_PowerDownPending) || DevicePowerState() != PowerDeviceD0;
}

NTSTATUS CAdapterCommon::AbortDataPipe(BOOLEAN Capture) {
    StreamingInterfaceRecord* record = Capture ? m_UsbDevice.GetCaptureInterface() : m_UsbDevice.GetPlaybackInterface();
    if (record == NULL || record->DataPipe == NULL) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = m_UsbDevice.AbortPipe(record->DataPipe);
    NoteDeviceGone(status);
    return status;
}

NTSTATUS CAdapterCommon::ResetDataPipe(BOOLEAN Capture) {
    StreamingInterfaceRecord* record = Capture ? m_UsbDevice.GetCaptureInterface() : m_UsbDevice.GetPlaybackInterface();
    if (record == NULL || record->DataPipe == NULL) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = m_UsbDevice.ResetPipe(record->DataPipe);
    NoteDeviceGone(status);
    return status;
}

// --- Render chains ---

// One link of a render chain: from the render thread (NULL) or from the
// render DPC with the descriptor of a completed transfer. Links are sent by
// one submitter at a time, in the order they arrive, so that the slices go to
// the unit in ring order although no lock is held while a transfer goes down.
VOID CAdapterCommon::SubmitRenderTransfer(AudioTransfer* Descriptor) {
    if (Descriptor != NULL) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&m_RenderTransferLock, &lock);
        InsertTailList(&m_RenderFreeDescriptors, &Descriptor->Link);
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    InterlockedIncrement(&m_RenderLinksPending);
    while (InterlockedCompareExchange(&m_RenderSubmitter, 1, 0) == 0) {
        while (TakeOne(&m_RenderLinksPending)) SubmitRenderLink();
        InterlockedExchange(&m_RenderSubmitter, 0);
        if (ReadNoFence(&m_RenderLinksPending) == 0) break;
    }
}

VOID CAdapterCommon::SubmitRenderLink() {
    // A stop ends the chain whatever the region queue still holds: the
    // regions are consumed by the capture DPC, not by the chain.
    if (IsSignalled(&m_StopEvent[ADAPTER_RENDER]) || DeviceUnavailable() ||
        IsSignalled(&m_ErrorEvent[ADAPTER_RENDER])) {
        EndRenderChain(NULL);
        return;
    }
    if (DeviceParked()) {
        KeSetEvent(&m_ErrorEvent[ADAPTER_RENDER], IO_NO_INCREMENT, FALSE);
        EndRenderChain(NULL);
        return;
    }
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RenderTransferLock, &lock);
    if (IsListEmpty(&m_RenderFreeDescriptors) || m_RenderTransferSize == 0) {
        KeReleaseInStackQueuedSpinLock(&lock);
        EndRenderChain(NULL);
        return;
    }
    auto* descriptor = CONTAINING_RECORD(RemoveHeadList(&m_RenderFreeDescriptors), AudioTransfer, Link);
    const ULONG slots = m_RenderRing.Capacity / m_RenderTransferSize;
    descriptor->Buffer = m_RenderRing.Data + m_RenderSlotIndex * m_RenderTransferSize;
    descriptor->Mdl = NULL;
    descriptor->Length = m_RenderTransferSize;
    descriptor->Adapter = this;
    if (++m_RenderSlotIndex >= slots) m_RenderSlotIndex = 0;
    KeReleaseInStackQueuedSpinLock(&lock);

    NTSTATUS status = m_UsbDevice.SubmitPlaybackTransfer(descriptor->Buffer, NULL, descriptor->Length,
                                                         OnRenderTransferComplete, descriptor);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "Render transfer not sent %!STATUS!", status);
        NoteDeviceGone(status);
        KeSetEvent(&m_ErrorEvent[ADAPTER_RENDER], IO_NO_INCREMENT, FALSE);
        EndRenderChain(descriptor);
    }
}

VOID CAdapterCommon::EndRenderChain(AudioTransfer* Descriptor) {
    KeReleaseSemaphore(&m_RenderSemaphore, IO_NO_INCREMENT, 1, FALSE);
    KLOCK_QUEUE_HANDLE lock;
    if (Descriptor != NULL) {
        KeAcquireInStackQueuedSpinLock(&m_RenderTransferLock, &lock);
        InsertHeadList(&m_RenderFreeDescriptors, &Descriptor->Link);
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    KeAcquireInStackQueuedSpinLock(&m_InFlightLock[ADAPTER_RENDER], &lock);
    if (--m_InFlight[ADAPTER_RENDER] == 0) {
        KeSetEvent(&m_DrainedEvent[ADAPTER_RENDER], IO_NO_INCREMENT, FALSE);
        NoteRenderBusRunning(FALSE);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID CAdapterCommon::OnRenderTransferComplete(NTSTATUS Status, ULONG Bytes, PVOID Context, ULONG Frames) {
    UNREFERENCED_PARAMETER(Bytes);
    UNREFERENCED_PARAMETER(Frames);
    auto* descriptor = static_cast<AudioTransfer*>(Context);
    if (descriptor == NULL || descriptor->Adapter == NULL) return;
    auto* adapter = static_cast<CAdapterCommon*>(descriptor->Adapter);
    if (!NT_SUCCESS(Status)) {
        adapter->NoteDeviceGone(Status);
        KeSetEvent(&adapter->m_ErrorEvent[ADAPTER_RENDER], IO_NO_INCREMENT, FALSE);
    }
    // Slices complete in ring order: the ring before this one's end is free
    // to clear, and the bus takes the next slice from there on.
    const ULONG end = (ULONG)(descriptor->Buffer - adapter->m_RenderRing.Data) + descriptor->Length;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&adapter->m_PacketLock, &lock);
    WriteULongNoFence(&adapter->m_RenderTakenPosition, end % adapter->m_RenderRing.Capacity);
    adapter->m_RenderTakenFrames = adapter->m_CaptureFrameCounter;
    adapter->m_RenderSliceTaken = TRUE;
    KeReleaseInStackQueuedSpinLock(&lock);
    KeAcquireInStackQueuedSpinLock(&adapter->m_CompletedRenderLock, &lock);
    const BOOLEAN wasEmpty = IsListEmpty(&adapter->m_CompletedRenders);
    InsertTailList(&adapter->m_CompletedRenders, &descriptor->Link);
    if (wasEmpty) KeInsertQueueDpc(&adapter->m_Dpc[ADAPTER_RENDER], NULL, NULL);
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID CAdapterCommon::RenderDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID Argument1, PVOID Argument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    if (DeferredContext != NULL) static_cast<CAdapterCommon*>(DeferredContext)->ResubmitRenderTransfers();
}

VOID CAdapterCommon::ResubmitRenderTransfers() {
    for (;;) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_CompletedRenderLock, &lock);
        if (IsListEmpty(&m_CompletedRenders)) {
            KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
            return;
        }
        auto* descriptor = CONTAINING_RECORD(RemoveHeadList(&m_CompletedRenders), AudioTransfer, Link);
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
        SubmitRenderTransfer(descriptor);
    }
}

// --- Capture chains ---

NTSTATUS CAdapterCommon::SubmitCaptureTransfer(AudioTransfer* Context) {
    if (DeviceUnavailable() || IsSignalled(&m_StopEvent[ADAPTER_CAPTURE]) ||
        IsSignalled(&m_ErrorEvent[ADAPTER_CAPTURE])) {
        EndCaptureChain(Context);
        return STATUS_UNSUCCESSFUL;
    }
    if (DeviceParked()) {
        KeSetEvent(&m_ErrorEvent[ADAPTER_CAPTURE], IO_NO_INCREMENT, FALSE);
        EndCaptureChain(Context);
        return STATUS_UNSUCCESSFUL;
    }
    if (Context == NULL) {
        Context = static_cast<AudioTransfer*>(ExAllocateFromNPagedLookasideList(&m_TransferLookaside));
        if (Context == NULL) {
            EndCaptureChain(NULL);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_PacketLock, &lock);
    PLIST_ENTRY link = NULL;
    if (!IsListEmpty(&m_FreePackets)) {
        link = RemoveHeadList(&m_FreePackets);
    } else if (!IsListEmpty(&m_FilledPackets)) {
        // The DPC is a whole packet pool behind: the oldest audio goes.
        link = RemoveHeadList(&m_FilledPackets);
        m_CaptureTransfersDropped++;
        InterlockedIncrement(&m_XrunCount);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    if (link == NULL) {
        EndCaptureChain(Context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    CapturePacket* packet = CONTAINING_RECORD(link, CapturePacket, Link);
    const ULONG length = m_TransferBytes[ADAPTER_CAPTURE];
    Context->Buffer = packet->Data;
    Context->Mdl = NULL;
    Context->Length = length < CAPTURE_PACKET_BYTES ? length : CAPTURE_PACKET_BYTES;
    Context->Adapter = this;
    NTSTATUS status =
        m_UsbDevice.SubmitCaptureTransfer(Context->Buffer, Context->Length, OnCaptureTransferComplete, Context);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STREAM, "Capture transfer not sent %!STATUS!", status);
        NoteDeviceGone(status);
        KeSetEvent(&m_ErrorEvent[ADAPTER_CAPTURE], IO_NO_INCREMENT, FALSE);
        ReturnPacket(packet);
        EndCaptureChain(Context);
    }
    return status;
}

VOID CAdapterCommon::EndCaptureChain(AudioTransfer* Context) {
    KeReleaseSemaphore(&m_CaptureSemaphore, IO_NO_INCREMENT, 1, FALSE);
    if (Context != NULL) ExFreeToNPagedLookasideList(&m_TransferLookaside, Context);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_InFlightLock[ADAPTER_CAPTURE], &lock);
    if (--m_InFlight[ADAPTER_CAPTURE] == 0) KeSetEvent(&m_DrainedEvent[ADAPTER_CAPTURE], IO_NO_INCREMENT, FALSE);
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID CAdapterCommon::ReturnPacket(CapturePacket* Packet) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_PacketLock, &lock);
    InsertTailList(&m_FreePackets, &Packet->Link);
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID CAdapterCommon::OnCaptureTransferComplete(NTSTATUS Status, ULONG Bytes, PVOID Context, ULONG Frames) {
    UNREFERENCED_PARAMETER(Frames);
    auto* context = static_cast<AudioTransfer*>(Context);
    if (context == NULL || context->Adapter == NULL) return;
    auto* adapter = static_cast<CAdapterCommon*>(context->Adapter);
    CapturePacket* packet = CONTAINING_RECORD(context->Buffer, CapturePacket, Data);
    const BOOLEAN succeeded = NT_SUCCESS(Status);
    const ULONG received = succeeded ? (Bytes < context->Length ? Bytes : context->Length) : 0;

    // The time stamp, the count and the packet's place in the filled list
    // are taken together, so that completions on several processors neither
    // share a stamp nor lose frames.
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&adapter->m_PacketLock, &lock);
    packet->FrameCount = adapter->m_CaptureFrameCounter;
    packet->Bytes = received;
    // The frames the capture DPC will append, so that the counter and the
    // capture ring's sample base agree after a short transfer.
    adapter->m_CaptureFrameCounter += FramesReceived(received, adapter->m_BusPacketSize, adapter->m_BusFramesPerPacket,
                                                     adapter->m_DeviceFormat[ADAPTER_CAPTURE].BlockAlign);
    if (received > 0 && IsSignalled(&adapter->m_RunEvent[ADAPTER_CAPTURE])) {
        const BOOLEAN wasEmpty = IsListEmpty(&adapter->m_FilledPackets);
        InsertTailList(&adapter->m_FilledPackets, &packet->Link);
        if (wasEmpty) KeInsertQueueDpc(&adapter->m_Dpc[ADAPTER_CAPTURE], NULL, NULL);
    } else {
        InsertTailList(&adapter->m_FreePackets, &packet->Link);
    }
    KeReleaseInStackQueuedSpinLock(&lock);

    if (succeeded) {
        adapter->CountForClients();
    } else {
        adapter->NoteDeviceGone(Status);
        KeSetEvent(&adapter->m_ErrorEvent[ADAPTER_CAPTURE], IO_NO_INCREMENT, FALSE);
    }
    adapter->SubmitCaptureTransfer(context);
}

ULONGLONG CAdapterCommon::GetCaptureFrameCounter() {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_PacketLock, &lock);
    const ULONGLONG frames = m_CaptureFrameCounter;
    KeReleaseInStackQueuedSpinLock(&lock);
    return frames;
}

// Every successful capture transfer ticks the clients' mapped counters.
VOID CAdapterCommon::CountForClients() {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ClientListLock, &lock);
    for (PLIST_ENTRY link = m_ClientList.Flink; link != &m_ClientList; link = link->Flink) {
        AsioClientContext* client = ClientOfLink(link);
        KLOCK_QUEUE_HANDLE counterLock;
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&client->CounterLock, &counterLock);
        if (client->MappedCounter != NULL) InterlockedIncrement((LONG volatile*)client->MappedCounter);
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&counterLock);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID CAdapterCommon::CaptureDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID Argument1, PVOID Argument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    if (DeferredContext != NULL) static_cast<CAdapterCommon*>(DeferredContext)->ProcessCapturedPackets();
}

// The DPC object is queued again as soon as a running instance has taken the
// last filled packet, so a second instance can start on another processor:
// it leaves the work to the one that runs, which looks again before it ends.
VOID CAdapterCommon::ProcessCapturedPackets() {
    for (;;) {
        if (InterlockedCompareExchange(&m_CaptureDpcBusy, 1, 0) != 0) return;
        for (;;) {
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_PacketLock, &lock);
            PLIST_ENTRY link = IsListEmpty(&m_FilledPackets) ? NULL : RemoveHeadList(&m_FilledPackets);
            // Packets dropped so far were ahead of this one in the list.
            const ULONG dropped = link != NULL ? m_CaptureTransfersDropped : 0;
            if (link != NULL) m_CaptureTransfersDropped = 0;
            KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
            if (link == NULL) break;
            ProcessCapturePacket(CONTAINING_RECORD(link, CapturePacket, Link), dropped);
        }
        InterlockedExchange(&m_CaptureDpcBusy, 0);
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_PacketLock, &lock);
        const BOOLEAN empty = IsListEmpty(&m_FilledPackets);
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
        if (empty) return;
    }
}

// How far from the end of the last completed render slice the bus may be
// taking the ring: nowhere while no chain runs; else as far as the unit
// played since that slice completed or the chains started, by the capture
// frames, and a guard for the unit's own buffer and the lag of the counts.
// Until a slice of the chains completes, the capture frames may still carry
// what the unit recorded before they started, which comes in a burst: the bus
// is then taken to be in the first slice, or by the guard past its end, and
// no further than the unit's clock has run since they started. Bytes at
// least the ring's capacity: anywhere.
ULONG CAdapterCommon::RenderBytesInTransit(PULONG TakenPosition) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_PacketLock, &lock);
    *TakenPosition = ReadULongNoFence(&m_RenderTakenPosition);
    const BOOLEAN running = m_RenderBusRunning;
    const BOOLEAN sliceTaken = m_RenderSliceTaken;
    const LONGLONG started = m_RenderStartCounter;
    ULONGLONG frames = m_CaptureFrameCounter - m_RenderTakenFrames;
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
    if (!running) return 0;
    if (!sliceTaken) {
        const ULONGLONG playable = FramesPlayableSince(started, m_DeviceFormat[ADAPTER_RENDER].SampleRate);
        if (playable < frames) frames = playable;
    }
    const ULONG unitBytes = m_TransferBytes[ADAPTER_RENDER];
    const ULONG unitFrames = BytesToFrames(FALSE, unitBytes);
    const ULONG capacity = m_RenderRing.Capacity;
    if (unitFrames == 0) return capacity;
    const ULONGLONG guard = (1 + RENDER_MIX_GUARD) * unitBytes;
    ULONGLONG bytes = frames / unitFrames * unitBytes + guard;
    // The unit goes on into the next slice before the first one's completion
    // is seen.
    if (!sliceTaken && bytes > m_RenderTransferSize + guard) bytes = m_RenderTransferSize + guard;
    return bytes < capacity ? (ULONG)bytes : capacity;
}

// Where Bytes of render data meant for Offset go: there, unless they reach
// into the stretch from the clear position on as far as the bus may be
// taking the ring, where they would be cleared unheard or change bytes in
// transit. Late data, counted as an xrun, move on to RENDER_MIX_DISTANCE
// units past where the bus may be; the ring's capacity when even that
// reaches into the stretch (nothing is to be written). The caller keeps the
// clear position still: the capture DPC, or a holder of the ring lock.
ULONG CAdapterCommon::PlaceClearOfBus(ULONG Offset, ULONG Bytes) {
    ULONG taken = 0;
    const ULONG transit = RenderBytesInTransit(&taken);
    const ULONG capacity = m_RenderRing.Capacity;
    const ULONG clear = m_RenderRing.ClearPosition % capacity;
    const ULONG late = RingDistance(clear, taken % capacity, capacity) + transit;
    if (!IsInRingSpan(Offset, clear, late, capacity) && !IsInRingSpan(clear, Offset, Bytes, capacity)) return Offset;
    InterlockedIncrement(&m_XrunCount);
    const ULONG ahead = (RENDER_MIX_DISTANCE - RENDER_MIX_GUARD) * m_TransferBytes[ADAPTER_RENDER];
    if (late >= capacity || capacity - late < ahead || capacity - late - ahead < Bytes) return capacity;
    return (ULONG)(((ULONGLONG)taken + transit + ahead) % capacity);
}

// Where the mix of the unit at Offset goes; a late mix (*Late) carries the
// mix index on with it. NULL when it has no place (nothing is written).
PUCHAR CAdapterCommon::PlaceRenderMix(ULONG Offset, PBOOLEAN Late) {
    const ULONG unitBytes = m_TransferBytes[ADAPTER_RENDER];
    const ULONG offset = PlaceClearOfBus(Offset, unitBytes);
    *Late = offset != Offset;
    if (offset >= m_RenderRing.Capacity) return NULL;
    if (offset != Offset)
        m_RenderMixIndex = (offset / unitBytes + m_UnitCount - RENDER_MIX_DISTANCE % m_UnitCount) % m_UnitCount;
    return m_RenderRing.Data + offset;
}

// One render unit's move: the mix of the next unit and the ring's upkeep; a
// DPC that outlived the render layout has nothing to mix into. TRUE when the
// mix was late.
BOOLEAN CAdapterCommon::MoveRenderUnit() {
    const ULONG unitCount = m_UnitCount;
    const ULONG unitBytes = m_TransferBytes[ADAPTER_RENDER];
    if (unitCount == 0 || unitBytes == 0) return FALSE;
    m_RenderMixIndex = (m_RenderMixIndex + 1) % unitCount;
    const ULONG offset = ((m_RenderMixIndex + RENDER_MIX_DISTANCE) % unitCount) * unitBytes;
    if (offset >= STREAM_RING_BYTES) return FALSE;
    const BOOLEAN mixing = IsWaveRtActive(FALSE);
    BOOLEAN late = FALSE;
    PUCHAR target = mixing ? PlaceRenderMix(offset, &late) : NULL;
    const StreamFormat& renderDevice = m_DeviceFormat[ADAPTER_RENDER];
    const StreamFormat& renderStream = m_StreamFormat[ADAPTER_RENDER];
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_RenderRing.Lock, &lock);
    if (mixing) {
        MixRenderRegions(target, unitBytes, renderDevice.Channels, renderDevice.BitsPerSample, renderStream.Channels,
                         renderStream.BitsPerSample);
    }
    MaintainRenderRing(unitBytes);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
    auto* miniport = (IMiniportWaveRTPrivate*)ReadPointerNoFence((PVOID const volatile*)&m_WaveMiniport);
    if (mixing && miniport != NULL) {
        miniport->OnRenderProgress(
            FALSE, BytesToFrames(FALSE, unitBytes) * ((renderStream.BitsPerSample * renderStream.Channels) / 8), 0);
    }
    return late;
}

VOID CAdapterCommon::ProcessCapturePacket(CapturePacket* Packet, ULONG Dropped) {
    const StreamFormat& device = m_DeviceFormat[ADAPTER_CAPTURE];
    const ULONG packetSize = m_BusPacketSize;
    const ULONG perPacket = m_BusFramesPerPacket;
    const ULONG blockAlign = device.BlockAlign;
    const ULONG usbPacketBytes = device.Channels * (device.BitsPerSample / 8) * perPacket;
    const ULONG received = Packet->Bytes;

    // Only what the transfer brought: whole frames of each packet received.
    ULONG appended = 0;
    for (ULONG i = 0; i < m_PacketsPerTransfer[ADAPTER_CAPTURE] && blockAlign != 0; i++) {
        const ULONG offset = i * packetSize;
        if (offset >= received) break;
        ULONG bytes = received - offset < packetSize ? received - offset : packetSize;
        if (bytes > usbPacketBytes) bytes = usbPacketBytes;
        bytes -= bytes % blockAlign;
        AppendToCaptureRing(&m_CaptureRing, Packet->Data + offset, bytes);
        appended += bytes / blockAlign;
    }
    if (blockAlign != 0) {
        m_CaptureRing.SampleBase = Packet->FrameCount + appended - m_CaptureRing.WriteIndex / blockAlign;
    }
    ServeClientReads();

    auto* miniport = (IMiniportWaveRTPrivate*)ReadPointerNoFence((PVOID const volatile*)&m_WaveMiniport);
    if (IsWaveRtActive(TRUE)) {
        const StreamFormat& stream = m_StreamFormat[ADAPTER_CAPTURE];
        const ULONG whole = packetSize != 0 ? received / packetSize * packetSize : 0;
        ConvertCaptureToWaveRt(Packet->Data, whole, stream.Channels, stream.BitsPerSample, device.Channels,
                               device.BitsPerSample);
        const ULONG frameBytes = (stream.BitsPerSample * stream.Channels) / 8;
        if (miniport != NULL) miniport->OnRenderProgress(TRUE, BytesToFrames(TRUE, whole) * frameBytes, 0);
    }

    // The render side moves one unit per captured transfer, first for those
    // whose packets were dropped: they took the unit's time all the same, and
    // the mix keeps its distance ahead of the bus. A mix placed late starts
    // again from where the bus may be by the frames counted so far, which
    // the dropped transfers are part of: they owe nothing more.
    for (ULONG unit = 0; unit <= Dropped; unit++) {
        if (MoveRenderUnit()) {
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_PacketLock, &lock);
            m_CaptureTransfersDropped = 0;
            KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
            break;
        }
    }
    ReturnPacket(Packet);
}
