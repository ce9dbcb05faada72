// The adapter object: construction and destruction, interface queries,
// miniport registration, power management and surprise removal.
#include "adaptercommon.h"

#include "asiocontrol.h"
#include "midi/miniportmidi.h"
#include "wavert/miniportwavert.h"
#include "trace.h"

namespace {

// Builds and tears down the adapter object, hands out its interfaces, records the registered
// miniports, and steers the private clients through power changes and surprise removal. A
// power-down comes in two steps: QueryPowerChangeState suspends the clients and cancels their
// requests, then PowerChangeState records the new state, or resumes the clients if the device
// stays in D0. Surprise removal first gives back the client starts under the stream mutex and then
// raises a flag that ends client traffic. Code in the PAGE segment must run below DISPATCH_LEVEL.
PCSTR PowerStateName(DEVICE_POWER_STATE State) {
    switch (State) {
    case PowerDeviceD0:
        return "D0";
    case PowerDeviceD1:
        return "D1";
    case PowerDeviceD2:
        return "D2";
    case PowerDeviceD3:
        return "D3";
    default:
        return "unspecified";
    }
}

}  // namespace

#pragma code_seg("PAGE")
// CUnknown starts with a reference count of zero, so the AddRef at the end gives the caller the
// one reference, which it must release. On failure *Unknown is NULL if the pointer itself was
// valid.
NTSTATUS CreateAdapterCommon(PUNKNOWN* Unknown) {
    PAGED_CODE();
    if (Unknown == NULL) return STATUS_INVALID_PARAMETER;
    *Unknown = NULL;
    // The object embeds spin locks, events and DPCs that are touched at DISPATCH_LEVEL, so it must
    // not live in paged memory.
    CAdapterCommon* adapter = new (NonPagedPoolNx, PCCR_POOL_TAG) CAdapterCommon(NULL);
    if (adapter == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ADAPTER, "No memory for the adapter");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = PUNKNOWN(PADAPTERCOMMON(adapter));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}
#pragma code_seg()

CAdapterCommon::CAdapterCommon(PUNKNOWN OuterUnknown)
    : CUnknown(OuterUnknown),
      m_PhysicalDeviceObject(NULL),
      m_FunctionalDeviceObject(NULL),
      m_IsMidiFunction(0),
      m_WaveMiniport(NULL),
      m_MidiMiniport(NULL),
      m_DevicePowerState(PowerDeviceD0),
      m_PowerDownPending(FALSE),
      m_SampleRate(0),
      m_ClockSource(0),
      m_RestoreClockPending(0),
      m_RenderTransferLock(0),
      m_RunCountLock(0),
      m_SurpriseRemoved(FALSE),
      m_ClientListLock(0),
      m_AsioBufferSize(ASIO_BUFFER_SIZE_MAX),
      m_DeviceGone(FALSE),
      m_AnyClientStarted(FALSE),
      m_ClientStarts(0),
      m_OutputMargin(0),
      m_XrunCount(0) {
    KeInitializeMutex(&m_StreamMutex, 0);
    // Index 0 is render and 1 is capture, as in ADAPTER_RENDER and ADAPTER_CAPTURE.
    for (int d = 0; d < 2; d++) {
        m_PacketsPerTransfer[d] = 0;
        m_TransferBytes[d] = 0;
        RtlZeroMemory(&m_StreamFormat[d], sizeof(m_StreamFormat[d]));
        RtlZeroMemory(&m_DeviceFormat[d], sizeof(m_DeviceFormat[d]));
        m_StreamOpen[d] = FALSE;
        m_Thread[d] = NULL;
        // The stop and drained events start signalled, so a wait on either returns at once before
        // any stream has run; the error and run events start clear. As notification events they
        // stay signalled until reset, however many waits they satisfy.
        KeInitializeEvent(&m_StopEvent[d], NotificationEvent, TRUE);
        KeInitializeEvent(&m_ErrorEvent[d], NotificationEvent, FALSE);
        KeInitializeEvent(&m_RunEvent[d], NotificationEvent, FALSE);
        KeInitializeEvent(&m_DrainedEvent[d], NotificationEvent, TRUE);
        InitializeListHead(&m_RegionQueue[d]);
        KeInitializeSpinLock(&m_RegionQueueLock[d]);
        m_WaveRtActive[d] = FALSE;
        m_RunCount[d] = 0;
    }
    // The render semaphore starts empty and the capture semaphore full. A release that would take
    // either past its limit raises an exception, so releases must stay matched with waits.
    KeInitializeSemaphore(&m_RenderSemaphore, 0, RENDER_CHAIN_LIMIT);
    KeInitializeSemaphore(&m_CaptureSemaphore, CAPTURE_CHAIN_LIMIT, CAPTURE_CHAIN_LIMIT);
    KeInitializeSpinLock(&m_RenderTransferLock);
    KeInitializeSpinLock(&m_RunCountLock);
    ExInitializeNPagedLookasideList(&m_RegionLookaside, NULL, NULL, 0, WAVERT_REGION_ENTRY_SIZE, USBA_POOL_TAG, 0);
    ExInitializeNPagedLookasideList(&m_TransferLookaside, NULL, NULL, 0, AUDIO_TRANSFER_ENTRY_SIZE, USBA_POOL_TAG, 0);
    InitializeListHead(&m_ClientList);
    KeInitializeSpinLock(&m_ClientListLock);
    // Comes last, so that the engine's set-up finds the locks, lists, events and semaphores above
    // ready.
    InitializeStreamingEngine();
}

#pragma code_seg("PAGE")
CAdapterCommon::~CAdapterCommon() {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "Adapter %p goes", this);
    for (int d = 0; d < 2; d++) {
        // Both directions are told to stop and lose their run counts before StopThreads is called,
        // so neither thread finds a reason to go on.
        KeSetEvent(&m_StopEvent[d], IO_NO_INCREMENT, FALSE);
        m_RunCount[d] = 0;
    }
    // The order matters: the threads end first, then the queued regions are flushed, then the
    // lookaside lists go. Deleting a list frees only the entries resting in it, and a thread still
    // running could use a list already deleted.
    StopThreads();
    FlushCaptureRegions();
    FlushRenderRegions(TRUE);
    ExDeleteNPagedLookasideList(&m_RegionLookaside);
    ExDeleteNPagedLookasideList(&m_TransferLookaside);
    // The embedded USB model goes with the object.
}
#pragma code_seg()

STDMETHODIMP_(NTSTATUS) CAdapterCommon::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface == NULL) return STATUS_INVALID_PARAMETER;
    // Each base class has its own vtable pointer inside the object, so the casts yield different
    // addresses and a bare this would not do. IUnknown gets the IAdapterCommon pointer every time,
    // which keeps the object's COM identity stable.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IAdapterCommon)) {
        *Interface = PVOID(PADAPTERCOMMON(this));
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IAdapterPowerManagement)) {
        *Interface = PVOID(PADAPTERPOWERMANAGEMENT(this));
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IAdapterAsio)) {
        *Interface = PVOID(PADAPTERASIO(this));
    } else {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // Each successful query adds a reference that the caller must release.
    PUNKNOWN(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(VOID) CAdapterCommon::SetWaveMiniport(IMiniportWaveRTPrivate* Miniport,
                                                    IMiniportWaveRTPrivate* Departing) {
    // With no Departing the call registers Miniport unconditionally. The pointer is stored without
    // a reference, so a miniport must withdraw itself before it goes.
    if (Departing == NULL) {
        InterlockedExchangePointer((PVOID volatile*)&m_WaveMiniport, Miniport);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "WaveRT miniport %p registered", Miniport);
        return;
    }
    // The swap happens only while Departing is still the registered one. If A is registered, B
    // replaces it and A then withdraws with NULL, the comparison fails and B stays.
    PVOID before = InterlockedCompareExchangePointer((PVOID volatile*)&m_WaveMiniport, Miniport, Departing);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "WaveRT miniport %p withdrawn: %s", Departing,
                before == Departing ? "was registered" : "a newer one stays");
}

STDMETHODIMP_(VOID) CAdapterCommon::SetMidiMiniport(CMiniportMidi* Miniport, CMiniportMidi* Departing) {
    if (Departing == NULL) {
        InterlockedExchangePointer((PVOID volatile*)&m_MidiMiniport, Miniport);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "MIDI miniport %p registered", Miniport);
        return;
    }
    // Same rule as for the WaveRT miniport: a late withdrawal cannot remove a successor.
    PVOID before = InterlockedCompareExchangePointer((PVOID volatile*)&m_MidiMiniport, Miniport, Departing);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "MIDI miniport %p withdrawn: %s", Departing,
                before == Departing ? "was registered" : "a newer one stays");
}

#pragma code_seg("PAGE")
STDMETHODIMP_(NTSTATUS) CAdapterCommon::BuildFilterDescriptor(PPCFILTER_DESCRIPTOR Descriptor) {
    PAGED_CODE();
    if (Descriptor == NULL) return STATUS_INVALID_PARAMETER;
    // Zeroed first, so that any field the USB model leaves alone reads as zero or NULL.
    RtlZeroMemory(Descriptor, sizeof(*Descriptor));
    return m_UsbDevice.BuildFilterDescriptor(Descriptor);
}
#pragma code_seg()

STDMETHODIMP_(VOID) CAdapterCommon::FreeFilterDescriptor(PPCFILTER_DESCRIPTOR Descriptor) {
    m_UsbDevice.FreeFilterDescriptor(Descriptor);
}

// The model is a member of the adapter, so the pointer lives only as long as the adapter and must
// not be deleted.
STDMETHODIMP_(CUsbAudioDevice*) CAdapterCommon::GetUsbDevice() { return &m_UsbDevice; }

#pragma code_seg("PAGE")
VOID CAdapterCommon::AcquireStreamMutex() {
    PAGED_CODE();
    // Waits without a time limit. The owning thread may acquire a kernel mutex again, but each
    // acquire needs its own release, made by that same thread.
    KeWaitForSingleObject(&m_StreamMutex, Executive, KernelMode, FALSE, NULL);
}
#pragma code_seg()

VOID CAdapterCommon::ReleaseStreamMutex() { KeReleaseMutex(&m_StreamMutex, FALSE); }

// --- Power ---

#pragma code_seg("PAGE")
STDMETHODIMP_(NTSTATUS) CAdapterCommon::QueryPowerChangeState(POWER_STATE NewStateQuery) {
    PAGED_CODE();
    const DEVICE_POWER_STATE state = NewStateQuery.DeviceState;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "Query %s, now %s", PowerStateName(state),
                PowerStateName(m_DevicePowerState));
    // Any target but D0 readies the clients for power loss now, before the change is certain. The
    // pending flag lets PowerChangeState tell a power-down that was called off from a plain repeat
    // of D0.
    if (state != PowerDeviceD0) {
        WriteBooleanNoFence(&m_PowerDownPending, TRUE);
        SuspendClients();
        CancelIrps(NULL, ADAPTER_CANCEL_ALL);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CAdapterCommon::PowerChangeState(POWER_STATE NewState) {
    PAGED_CODE();
    const DEVICE_POWER_STATE state = NewState.DeviceState;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "Change to %s, now %s", PowerStateName(state),
                PowerStateName(m_DevicePowerState));
    // After a query for D3, a change to D3 differs from the recorded D0 and takes the switch. If
    // the power-down is vetoed, D0 arrives while D0 is still recorded, and the other branch undoes
    // the suspension.
    if (state != m_DevicePowerState) {
        switch (state) {
        case PowerDeviceD0:
            SetDevicePowerState(state);
            CancelIrps(NULL, ADAPTER_CANCEL_ALL);
            // Set before the clients resume, so that a client starting at once already finds the
            // clock restore requested. A MIDI function skips it.
            if (!m_IsMidiFunction) InterlockedExchange(&m_RestoreClockPending, 1);
            ResumeClients();
            break;
        case PowerDeviceD1:
        case PowerDeviceD2:
        case PowerDeviceD3:
            // Recorded before the cancelling, so that code reading the state meanwhile already
            // sees the low-power one.
            SetDevicePowerState(state);
            CancelIrps(NULL, ADAPTER_CANCEL_ALL);
            break;
        default:
            break;
        }
    } else if (state == PowerDeviceD0 && m_PowerDownPending) {
        // The query that suspended the clients was vetoed: the device stays
        // in D0, and so do its clients.
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "Power-down called off: clients resume");
        WriteBooleanNoFence(&m_PowerDownPending, FALSE);
        ResumeClients();
    }
    // One read into a local, so that the NULL test and the call use the same pointer even if the
    // registration changes between them. The MIDI miniport hears of repeated states too.
    CMiniportMidi* midi = m_MidiMiniport;
    if (midi != NULL) midi->OnPowerStateChange(state);
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) {
    PAGED_CODE();
    if (PowerDeviceCaps == NULL) return STATUS_SUCCESS;
    // Tells Plug and Play that the device may be pulled without being stopped first; the latencies
    // are only traced.
    PowerDeviceCaps->SurpriseRemovalOK = TRUE;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "Latencies D1 %lu, D2 %lu, D3 %lu", PowerDeviceCaps->D1Latency,
                PowerDeviceCaps->D2Latency, PowerDeviceCaps->D3Latency);
    return STATUS_SUCCESS;
}
#pragma code_seg()

// Touches the clients alone: m_DevicePowerState is left as it is, and any state but D0 suspends
// them.
STDMETHODIMP_(VOID) CAdapterCommon::SetPowerState(DEVICE_POWER_STATE PowerState) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "Clients to %s", PowerStateName(PowerState));
    if (PowerState == PowerDeviceD0) {
        ResumeClients();
    } else {
        SuspendClients();
    }
}

// --- Surprise removal ---

#pragma code_seg("PAGE")
STDMETHODIMP_(VOID) CAdapterCommon::SurpriseRemoval() {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "Surprise removal");
    // Under the stream-control mutex, so that no client start slips in
    // between the stop and the flag.
    AcquireStreamMutex();
    // Every started client's uses, not one client's: after the flag their
    // own stops give nothing back.
    while (m_ClientStarts != 0) {
        // Each pass is to give back one start, so three held starts take three passes. A stop that
        // fails ends the loop, which could otherwise repeat without end.
        NTSTATUS status = Stop();
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_PNP, "Client stop %!STATUS!", status);
            break;
        }
    }
    // Read by the transfer completions and by the client path: from here on
    // the clients' reads and writes fail at once.
    WriteBooleanNoFence(&m_SurpriseRemoved, TRUE);
    // Done after the flag is raised, so that a request arriving now fails by itself instead of
    // slipping in behind the cancelling.
    SuspendClients();
    CancelIrps(NULL, ADAPTER_CANCEL_ALL);
    ReleaseStreamMutex();
}
#pragma code_seg()
