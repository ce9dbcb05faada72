// The MIDI miniport: its filter of jack pins, its streams' cable slots, the
// capture routing and the render ring between the streams and the pipes.
#include "midi/miniportmidi.h"

#include "adaptercommon.h"
#include "midi/miniportmidistream.h"
#include "trace.h"

#include <ksmedia.h>

const KSDATARANGE_MUSIC MidiStreamDataRange = {{{sizeof(KSDATARANGE_MUSIC),
                                                 0,
                                                 0,
                                                 0,
                                                 {STATICGUIDOF(KSDATAFORMAT_TYPE_MUSIC)},
                                                 {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_MIDI)},
                                                 {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}},
                                               {STATICGUIDOF(KSMUSIC_TECHNOLOGY_PORT)},
                                               0,
                                               0,
                                               0xFFFF};

const KSDATARANGE MidiBusDataRange = {{sizeof(KSDATARANGE),
                                       0,
                                       0,
                                       0,
                                       {STATICGUIDOF(KSDATAFORMAT_TYPE_MUSIC)},
                                       {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_MIDI_BUS)},
                                       {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};

namespace {

const PKSDATARANGE StreamDataRanges[] = {PKSDATARANGE(&MidiStreamDataRange)};
const PKSDATARANGE BusDataRanges[] = {PKSDATARANGE(&MidiBusDataRange)};

// The bridge pins' names: the jack index is added to the last byte.
const GUID OutJackPinNameBase = {0xFF891812, 0x11CC, 0x4E5D, {0xA6, 0xBB, 0xA7, 0x98, 0xDE, 0xB1, 0x35, 0x00}};
const GUID InJackPinNameBase = {0xFF891812, 0x11CC, 0x4E5D, {0xA6, 0xBB, 0xA7, 0x98, 0xDE, 0xB1, 0x35, 0x10}};

enum CableOperation { CableAcquire, CableRun, CablePause, CableStop };

VOID SetStreamingPin(PCPIN_DESCRIPTOR* Pin, KSPIN_DATAFLOW DataFlow) {
    RtlZeroMemory(Pin, sizeof(*Pin));
    Pin->MaxGlobalInstanceCount = 1;
    Pin->MaxFilterInstanceCount = 1;
    Pin->MinFilterInstanceCount = 1;
    Pin->KsPinDescriptor.DataRangesCount = SIZEOF_ARRAY(StreamDataRanges);
    Pin->KsPinDescriptor.DataRanges = StreamDataRanges;
    Pin->KsPinDescriptor.DataFlow = DataFlow;
    Pin->KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    Pin->KsPinDescriptor.Category = &KSNODETYPE_SYNTHESIZER;
}

VOID SetBridgePin(PCPIN_DESCRIPTOR* Pin, KSPIN_DATAFLOW DataFlow, const GUID* Name) {
    RtlZeroMemory(Pin, sizeof(*Pin));
    Pin->KsPinDescriptor.DataRangesCount = SIZEOF_ARRAY(BusDataRanges);
    Pin->KsPinDescriptor.DataRanges = BusDataRanges;
    Pin->KsPinDescriptor.DataFlow = DataFlow;
    Pin->KsPinDescriptor.Communication = KSPIN_COMMUNICATION_BRIDGE;
    Pin->KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    Pin->KsPinDescriptor.Name = Name;
}

VOID Connect(PCCONNECTION_DESCRIPTOR* Connection, ULONG FromNode, ULONG FromPin, ULONG ToNode, ULONG ToPin) {
    Connection->FromNode = FromNode;
    Connection->FromNodePin = FromPin;
    Connection->ToNode = ToNode;
    Connection->ToNodePin = ToPin;
}

BOOLEAN AnySlot(const MidiCableSlot* Slots, ULONG Except, BOOLEAN (*Test)(ULONG State)) {
    for (ULONG cable = 0; cable < MIDI_CABLE_COUNT; cable++) {
        if (cable != Except && Test(Slots[cable].State)) return TRUE;
    }
    return FALSE;
}

BOOLEAN IsRunning(ULONG State) { return State == MIDI_CABLE_RUNNING; }
BOOLEAN IsActive(ULONG State) { return State != MIDI_CABLE_STOPPED; }

}  // namespace

_Use_decl_annotations_ NTSTATUS CreateMiniportMidi(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                                   POOL_TYPE PoolType) {
    UNREFERENCED_PARAMETER(ClassId);
    if (Unknown == NULL) return STATUS_INVALID_PARAMETER;
    *Unknown = NULL;
    CMiniportMidi* miniport = new (PoolType, PCCR_POOL_TAG) CMiniportMidi(OuterUnknown);
    if (miniport == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = PUNKNOWN(PMINIPORTMIDI(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ CMiniportMidi::CMiniportMidi(PUNKNOWN OuterUnknown)
    : CUnknown(OuterUnknown),
      m_Port(NULL),
      m_AdapterCommon(NULL),
      m_UsbDevice(NULL),
      m_ServiceGroup(NULL),
      m_RenderRing(NULL),
      m_RenderReadIndex(0),
      m_RenderWriteIndex(0),
      m_OutJackCount(0),
      m_InJackCount(0),
      m_RenderHeld(0),
      m_LastPowerState(PowerDeviceUnspecified) {
    KeInitializeSpinLock(&m_RenderRingLock);
    KeInitializeSpinLock(&m_CaptureCableLock);
    KeInitializeSpinLock(&m_RenderCableLock);
    KeInitializeMutex(&m_CaptureCableMutex, 0);
    KeInitializeMutex(&m_RenderCableMutex, 0);
    // The contexts are valid from here on, so that destruction after a failed
    // initialisation finds them idle.
    CUsbAudioDevice::InitializeMidiPipe(&m_CaptureContext, this, TRUE);
    CUsbAudioDevice::InitializeMidiPipe(&m_RenderContext, this, FALSE);
    RtlZeroMemory(m_CaptureCables, sizeof(m_CaptureCables));
    RtlZeroMemory(m_RenderCables, sizeof(m_RenderCables));
    RtlZeroMemory(&m_FilterDescriptor, sizeof(m_FilterDescriptor));
}

// Streams hold no reference on the miniport, so the pipes may still be open
// here: they are closed first, which waits for their transfers, and only
// then the ring goes.
CMiniportMidi::~CMiniportMidi() {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_MIDI, "Miniport %p goes", this);
    if (m_UsbDevice != NULL) {
        m_UsbDevice->CloseMidiPipe(&m_CaptureContext);
        m_UsbDevice->CloseMidiPipe(&m_RenderContext);
    }
    ReleaseResources();
}

VOID CMiniportMidi::ReleaseResources() {
    if (m_AdapterCommon != NULL) {
        m_AdapterCommon->SetMidiMiniport(NULL, this);
        m_AdapterCommon->Release();
        m_AdapterCommon = NULL;
    }
    if (m_Port != NULL) {
        m_Port->Release();
        m_Port = NULL;
    }
    if (m_ServiceGroup != NULL) {
        m_ServiceGroup->Release();
        m_ServiceGroup = NULL;
    }
    if (m_RenderRing != NULL) {
        ExFreePoolWithTag(m_RenderRing, MSUA_POOL_TAG);
        m_RenderRing = NULL;
    }
    m_UsbDevice = NULL;
}

_Use_decl_annotations_ STDMETHODIMP_(NTSTATUS) CMiniportMidi::NonDelegatingQueryInterface(REFIID InterfaceId,
                                                                                          PVOID* Interface) {
    if (Interface == NULL) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportMidi)) {
        *Interface = PVOID(PMINIPORTMIDI(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

#pragma code_seg("PAGE")
// The service-group output is not written: each stream hands out the group.
_Use_decl_annotations_ STDMETHODIMP_(NTSTATUS) CMiniportMidi::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                                                                   PPORTMIDI Port, PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);
    UNREFERENCED_PARAMETER(ServiceGroup);
    if (Port == NULL || UnknownAdapter == NULL) return STATUS_INVALID_PARAMETER;
    m_Port = Port;
    m_Port->AddRef();
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_AdapterCommon));
    if (!NT_SUCCESS(status)) {
        m_AdapterCommon = NULL;
        ReleaseResources();
        return status;
    }
    m_AdapterCommon->SetMidiMiniport(this, NULL);
    m_UsbDevice = m_AdapterCommon->GetUsbDevice();
    m_OutJackCount = m_UsbDevice->GetMidiOutJackCount();
    m_InJackCount = m_UsbDevice->GetMidiInJackCount();
    if (m_OutJackCount > MIDI_MAXIMUM_JACKS || m_InJackCount > MIDI_MAXIMUM_JACKS) {
        ReleaseResources();
        return STATUS_NOT_SUPPORTED;
    }
    status = PcNewServiceGroup(&m_ServiceGroup, NULL);
    if (!NT_SUCCESS(status)) {
        m_ServiceGroup = NULL;
        ReleaseResources();
        return status;
    }
    m_RenderReadIndex = 0;
    m_RenderWriteIndex = 0;
    m_RenderRing = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, MIDI_RENDER_RING_PACKETS * MIDI_PACKET_BYTES, MSUA_POOL_TAG));
    if (m_RenderRing == NULL) {
        ReleaseResources();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    BuildFilterDescriptor();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_MIDI, "Miniport %p: %lu render and %lu capture cables", this,
                m_InJackCount, m_OutJackCount);
    return STATUS_SUCCESS;
}

// Pins: the I render streaming pins, O bridge inputs, O capture streaming
// pins, I bridge outputs; one node per pin.
VOID CMiniportMidi::BuildFilterDescriptor() {
    PAGED_CODE();
    const ULONG in = m_InJackCount;
    const ULONG out = m_OutJackCount;
    ULONG connection = 0;
    RtlZeroMemory(m_Nodes, sizeof(m_Nodes));
    for (ULONG i = 0; i < in; i++) {
        SetStreamingPin(&m_Pins[i], KSPIN_DATAFLOW_IN);
        Connect(&m_Connections[connection++], PCFILTER_NODE, i, i, KSNODEPIN_STANDARD_IN);
    }
    for (ULONG j = 0; j < out; j++) {
        m_OutJackPinNames[j] = OutJackPinNameBase;
        m_OutJackPinNames[j].Data4[7] = (UCHAR)(OutJackPinNameBase.Data4[7] + j);
        SetBridgePin(&m_Pins[in + j], KSPIN_DATAFLOW_IN, &m_OutJackPinNames[j]);
        Connect(&m_Connections[connection++], PCFILTER_NODE, in + j, in + j, KSNODEPIN_STANDARD_IN);
    }
    for (ULONG j = 0; j < out; j++) {
        const ULONG pin = in + out + j;
        SetStreamingPin(&m_Pins[pin], KSPIN_DATAFLOW_OUT);
        Connect(&m_Connections[connection++], in + j, KSNODEPIN_STANDARD_OUT, pin, KSNODEPIN_STANDARD_IN);
        Connect(&m_Connections[connection++], pin, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, pin);
    }
    for (ULONG i = 0; i < in; i++) {
        const ULONG pin = in + 2 * out + i;
        m_InJackPinNames[i] = InJackPinNameBase;
        m_InJackPinNames[i].Data4[7] = (UCHAR)(InJackPinNameBase.Data4[7] + i);
        SetBridgePin(&m_Pins[pin], KSPIN_DATAFLOW_OUT, &m_InJackPinNames[i]);
        Connect(&m_Connections[connection++], i, KSNODEPIN_STANDARD_OUT, pin, KSNODEPIN_STANDARD_IN);
        Connect(&m_Connections[connection++], pin, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, pin);
    }
    for (ULONG node = 0; node < 2 * (in + out); node++) m_Nodes[node].Type = &KSNODETYPE_MIDI_JACK;

    RtlZeroMemory(&m_FilterDescriptor, sizeof(m_FilterDescriptor));
    m_FilterDescriptor.PinSize = sizeof(PCPIN_DESCRIPTOR);
    m_FilterDescriptor.PinCount = 2 * (in + out);
    m_FilterDescriptor.Pins = m_Pins;
    m_FilterDescriptor.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    m_FilterDescriptor.NodeCount = 2 * (in + out);
    m_FilterDescriptor.Nodes = m_Nodes;
    m_FilterDescriptor.ConnectionCount = connection;
    m_FilterDescriptor.Connections = m_Connections;
}
#pragma code_seg()

_Use_decl_annotations_ STDMETHODIMP_(NTSTATUS) CMiniportMidi::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    if (Description == NULL) return STATUS_INVALID_PARAMETER;
    *Description = &m_FilterDescriptor;
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ STDMETHODIMP_(NTSTATUS) CMiniportMidi::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                                                    PKSDATARANGE MatchingDataRange,
                                                                                    ULONG OutputBufferLength,
                                                                                    PVOID ResultantFormat,
                                                                                    PULONG ResultantFormatLength) {
    UNREFERENCED_PARAMETER(PinId);
    UNREFERENCED_PARAMETER(DataRange);
    UNREFERENCED_PARAMETER(MatchingDataRange);
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(ResultantFormat);
    UNREFERENCED_PARAMETER(ResultantFormatLength);
    return STATUS_NOT_IMPLEMENTED;  // PortCls intersects the pins' ranges itself
}

STDMETHODIMP_(void) CMiniportMidi::Service() { TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_MIDI, "Service"); }

// Only streaming pins are instantiated, each with the data flow of its pin.
_Use_decl_annotations_ NTSTATUS CMiniportMidi::CableOfPin(ULONG Pin, BOOLEAN Capture, PULONG Cable) const {
    const ULONG in = m_InJackCount;
    const ULONG out = m_OutJackCount;
    if (!Capture && Pin < in) {
        *Cable = Pin;
        return STATUS_SUCCESS;
    }
    if (Capture && Pin >= in + out && Pin - in - out < out) {
        *Cable = Pin - in - out;
        return STATUS_SUCCESS;
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "No %s stream on pin %lu of %lu", Capture ? "capture" : "render", Pin,
                2 * (in + out));
    return STATUS_INVALID_PARAMETER;
}

#pragma code_seg("PAGE")
_Use_decl_annotations_ STDMETHODIMP_(NTSTATUS) CMiniportMidi::NewStream(PMINIPORTMIDISTREAM* Stream,
                                                                        PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                                                        ULONG Pin, BOOLEAN Capture,
                                                                        PKSDATAFORMAT DataFormat,
                                                                        PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PoolType);
    UNREFERENCED_PARAMETER(DataFormat);
    if (Stream == NULL || ServiceGroup == NULL) return STATUS_INVALID_PARAMETER;
    *Stream = NULL;
    *ServiceGroup = NULL;
    ULONG cable = 0;
    NTSTATUS status = CableOfPin(Pin, Capture, &cable);
    if (!NT_SUCCESS(status)) return status;
    // Non-paged whatever the port asks: routing writes its ring at DISPATCH_LEVEL.
    CMiniportMidiStream* stream = new (NonPagedPoolNx, USBA_POOL_TAG) CMiniportMidiStream(OuterUnknown);
    if (stream == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    stream->AddRef();
    status = stream->Init(this, (UCHAR)cable, Capture);
    if (NT_SUCCESS(status)) status = Capture ? AttachCaptureStream(cable, stream) : AttachRenderStream(cable, stream);
    if (NT_SUCCESS(status)) {
        *Stream = PMINIPORTMIDISTREAM(stream);
        stream->AddRef();
        *ServiceGroup = m_ServiceGroup;
        m_ServiceGroup->AddRef();
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_MIDI, "Pin %lu: %s stream %p on cable %lu", Pin,
                    Capture ? "capture" : "render", stream, cable);
    }
    stream->Release();
    return status;
}
#pragma code_seg()

CMiniportMidi::CableDirection CMiniportMidi::Direction(BOOLEAN Capture) {
    if (Capture) return {m_CaptureCables, &m_CaptureCableLock, &m_CaptureCableMutex, &m_CaptureContext};
    return {m_RenderCables, &m_RenderCableLock, &m_RenderCableMutex, &m_RenderContext};
}

// The slot takes Replacement only while it holds Expected.
NTSTATUS CMiniportMidi::ExchangeStream(BOOLEAN Capture, ULONG Cable, CMiniportMidiStream* Expected,
                                       CMiniportMidiStream* Replacement, NTSTATUS Refusal) {
    if (Cable >= MIDI_CABLE_COUNT) return STATUS_INVALID_PARAMETER;
    CableDirection direction = Direction(Capture);
    KIRQL irql;
    KeAcquireSpinLock(direction.Lock, &irql);
    NTSTATUS status = Refusal;
    if (direction.Slots[Cable].Stream == Expected) {
        direction.Slots[Cable].Stream = Replacement;
        status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(direction.Lock, irql);
    return status;
}

_Use_decl_annotations_ NTSTATUS CMiniportMidi::AttachCaptureStream(ULONG Cable, CMiniportMidiStream* Stream) {
    return ExchangeStream(TRUE, Cable, NULL, Stream, STATUS_ACCESS_DENIED);
}

_Use_decl_annotations_ NTSTATUS CMiniportMidi::AttachRenderStream(ULONG Cable, CMiniportMidiStream* Stream) {
    return ExchangeStream(FALSE, Cable, NULL, Stream, STATUS_ACCESS_DENIED);
}

_Use_decl_annotations_ NTSTATUS CMiniportMidi::DetachCaptureStream(ULONG Cable, CMiniportMidiStream* Stream) {
    return ExchangeStream(TRUE, Cable, Stream, NULL, STATUS_NOT_FOUND);
}

_Use_decl_annotations_ NTSTATUS CMiniportMidi::DetachRenderStream(ULONG Cable, CMiniportMidiStream* Stream) {
    return ExchangeStream(FALSE, Cable, Stream, NULL, STATUS_NOT_FOUND);
}

#pragma code_seg("PAGE")
// The pipe follows the slots: opened with the first slot leaving STOPPED,
// started with the first reaching RUNNING, stopped when the last leaves it,
// closed when the last returns to STOPPED.
NTSTATUS CMiniportMidi::PipeOperation(MidiPipeContext* Context, ULONG Operation, ULONG Cable,
                                      const MidiCableSlot* Slots) {
    PAGED_CODE();
    switch (Operation) {
    case CableAcquire:
        return AnySlot(Slots, Cable, IsActive) ? STATUS_SUCCESS : m_UsbDevice->OpenMidiPipe(Context);
    case CableRun:
        return AnySlot(Slots, Cable, IsRunning) ? STATUS_SUCCESS : m_UsbDevice->StartMidiPipe(Context);
    case CablePause:
        return AnySlot(Slots, Cable, IsRunning) ? STATUS_SUCCESS : m_UsbDevice->StopMidiPipe(Context);
    default:
        return AnySlot(Slots, Cable, IsActive) ? STATUS_SUCCESS : m_UsbDevice->CloseMidiPipe(Context);
    }
}

// A failed pipe operation puts the slot back: the stream keeps its old state,
// so a retried change must find the pipe as the slots say it is.
NTSTATUS CMiniportMidi::ChangeCableState(BOOLEAN Capture, ULONG Cable, ULONG Operation) {
    PAGED_CODE();
    if (Cable >= MIDI_CABLE_COUNT || m_UsbDevice == NULL) return STATUS_INVALID_PARAMETER;
    static const ULONG NewStates[] = {MIDI_CABLE_ACQUIRED, MIDI_CABLE_RUNNING, MIDI_CABLE_ACQUIRED, MIDI_CABLE_STOPPED};
    const ULONG newState = NewStates[Operation];
    CableDirection direction = Direction(Capture);
    KeWaitForSingleObject(direction.Mutex, Executive, KernelMode, FALSE, NULL);
    KIRQL irql;
    KeAcquireSpinLock(direction.Lock, &irql);
    const ULONG oldState = direction.Slots[Cable].State;
    direction.Slots[Cable].State = newState;
    KeReleaseSpinLock(direction.Lock, irql);
    NTSTATUS status = PipeOperation(direction.Context, Operation, Cable, direction.Slots);
    if (!NT_SUCCESS(status)) {
        KeAcquireSpinLock(direction.Lock, &irql);
        direction.Slots[Cable].State = oldState;
        KeReleaseSpinLock(direction.Lock, irql);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "%s cable %lu to state %lu: %!STATUS!",
                    Capture ? "Capture" : "Render", Cable, newState, status);
    }
    KeReleaseMutex(direction.Mutex, FALSE);
    return status;
}

_Use_decl_annotations_ NTSTATUS CMiniportMidi::AcquireCaptureCable(ULONG Cable) {
    return ChangeCableState(TRUE, Cable, CableAcquire);
}
_Use_decl_annotations_ NTSTATUS CMiniportMidi::RunCaptureCable(ULONG Cable) {
    return ChangeCableState(TRUE, Cable, CableRun);
}
_Use_decl_annotations_ NTSTATUS CMiniportMidi::PauseCaptureCable(ULONG Cable) {
    return ChangeCableState(TRUE, Cable, CablePause);
}
_Use_decl_annotations_ NTSTATUS CMiniportMidi::StopCaptureCable(ULONG Cable) {
    return ChangeCableState(TRUE, Cable, CableStop);
}
_Use_decl_annotations_ NTSTATUS CMiniportMidi::AcquireRenderCable(ULONG Cable) {
    return ChangeCableState(FALSE, Cable, CableAcquire);
}
_Use_decl_annotations_ NTSTATUS CMiniportMidi::RunRenderCable(ULONG Cable) {
    return ChangeCableState(FALSE, Cable, CableRun);
}
_Use_decl_annotations_ NTSTATUS CMiniportMidi::PauseRenderCable(ULONG Cable) {
    return ChangeCableState(FALSE, Cable, CablePause);
}
_Use_decl_annotations_ NTSTATUS CMiniportMidi::StopRenderCable(ULONG Cable) {
    return ChangeCableState(FALSE, Cable, CableStop);
}

// A read that failed while the device was powered down ended the loop; the
// return to D0 starts it again.
_Use_decl_annotations_ VOID CMiniportMidi::OnPowerStateChange(DEVICE_POWER_STATE PowerState) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_MIDI, "Device power state %d", (int)PowerState);
    m_LastPowerState = PowerState;
    if (PowerState != PowerDeviceD0 || m_UsbDevice == NULL) return;
    KeWaitForSingleObject(&m_CaptureCableMutex, Executive, KernelMode, FALSE, NULL);
    if (m_CaptureContext.Running && KeReadStateEvent(&m_CaptureContext.IdleEvent)) {
        NTSTATUS status = m_UsbDevice->SubmitMidiIn(&m_CaptureContext);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_MIDI, "MIDI IN resumed: %!STATUS!", status);
    }
    KeReleaseMutex(&m_CaptureCableMutex, FALSE);
}
#pragma code_seg()

// --- Data path ---

_Use_decl_annotations_ VOID CMiniportMidi::RouteCapturePackets(const UCHAR* Buffer, ULONG ByteCount) {
    KIRQL irql;
    KeAcquireSpinLock(&m_CaptureCableLock, &irql);
    for (ULONG at = 0; at + MIDI_PACKET_BYTES <= ByteCount; at += MIDI_PACKET_BYTES) {
        const UCHAR* packet = Buffer + at;
        const MidiCableSlot& slot = m_CaptureCables[MIDI_PACKET_CABLE(packet[0])];
        if (slot.State != MIDI_CABLE_RUNNING || slot.Stream == NULL) continue;
        slot.Stream->StorePacket(MIDI_PACKET_CODE_INDEX(packet[0]), packet[1], packet[2], packet[3]);
    }
    KeReleaseSpinLock(&m_CaptureCableLock, irql);
}

_Use_decl_annotations_ BOOLEAN CMiniportMidi::QueueRenderPacket(ULONG Cable, UCHAR CodeIndex, UCHAR Byte1, UCHAR Byte2,
                                                                UCHAR Byte3) {
    KIRQL irql;
    KeAcquireSpinLock(&m_RenderRingLock, &irql);
    ULONG next = m_RenderWriteIndex + 1;
    if (next == MIDI_RENDER_RING_PACKETS) next = 0;
    if (next == m_RenderReadIndex || m_RenderRing == NULL) {
        InterlockedExchange(&m_RenderHeld, 1);
        KeReleaseSpinLock(&m_RenderRingLock, irql);
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_MIDI, "Render ring full: cable %lu holds its packet", Cable);
        return FALSE;
    }
    PUCHAR packet = m_RenderRing + m_RenderWriteIndex * MIDI_PACKET_BYTES;
    packet[0] = (UCHAR)((Cable << 4) | (CodeIndex & 0x0F));
    packet[1] = Byte1;
    packet[2] = Byte2;
    packet[3] = Byte3;
    m_RenderWriteIndex = next;
    KeReleaseSpinLock(&m_RenderRingLock, irql);
    return TRUE;
}

VOID CMiniportMidi::KickRenderPipe() {
    if (m_UsbDevice != NULL) m_UsbDevice->DrainMidiOut(&m_RenderContext);
}

_Use_decl_annotations_ USHORT CMiniportMidi::ReadRenderPackets(PUCHAR Buffer, USHORT Capacity) {
    USHORT bytes = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_RenderRingLock, &irql);
    while (m_RenderReadIndex != m_RenderWriteIndex && Capacity - bytes >= MIDI_PACKET_BYTES) {
        RtlCopyMemory(Buffer + bytes, m_RenderRing + m_RenderReadIndex * MIDI_PACKET_BYTES, MIDI_PACKET_BYTES);
        bytes = (USHORT)(bytes + MIDI_PACKET_BYTES);
        if (++m_RenderReadIndex == MIDI_RENDER_RING_PACKETS) m_RenderReadIndex = 0;
    }
    KeReleaseSpinLock(&m_RenderRingLock, irql);
    return bytes;
}

VOID CMiniportMidi::ResetRenderRing() {
    KIRQL irql;
    KeAcquireSpinLock(&m_RenderRingLock, &irql);
    m_RenderReadIndex = 0;
    m_RenderWriteIndex = 0;
    KeReleaseSpinLock(&m_RenderRingLock, irql);
}

VOID CMiniportMidi::RequeueHeldPackets() {
    if (ReadNoFence(&m_RenderHeld) == 0 || InterlockedExchange(&m_RenderHeld, 0) == 0) return;
    KIRQL irql;
    KeAcquireSpinLock(&m_RenderCableLock, &irql);
    for (ULONG cable = 0; cable < MIDI_CABLE_COUNT; cable++) {
        if (m_RenderCables[cable].Stream != NULL) m_RenderCables[cable].Stream->QueueHeldPackets();
    }
    KeReleaseSpinLock(&m_RenderCableLock, irql);
    KickRenderPipe();
}

VOID CMiniportMidi::NotifyPort() {
    if (m_Port != NULL) m_Port->Notify(NULL);
}
