// CMiniportMidi: the MIDI miniport behind a MIDI function's one filter
// ("Midi"). Its pins mirror the device's embedded MIDI jacks; it allows one
// stream per cable and direction, routes the bulk IN event packets to the
// running capture stream of each cable, keeps the render ring that all
// render streams fill and the bulk OUT transfers drain, and opens, starts,
// stops and closes the two pipes as the first stream of a direction arrives
// in a state and the last one leaves it.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "adapterinterfaces.h"
#include "usb/midipipecontext.h"

class CMiniportMidiStream;

// The render ring: 16384 packets, of which at most 16383 wait.
#define MIDI_RENDER_RING_PACKETS 16384
#define MIDI_MAXIMUM_JACKS 16
#define MIDI_MAXIMUM_PINS (4 * MIDI_MAXIMUM_JACKS)
#define MIDI_MAXIMUM_NODES (4 * MIDI_MAXIMUM_JACKS)
#define MIDI_MAXIMUM_CONNECTIONS (6 * MIDI_MAXIMUM_JACKS)

// Per-cable state of one direction.
#define MIDI_CABLE_STOPPED 0
#define MIDI_CABLE_ACQUIRED 1  // acquired or paused
#define MIDI_CABLE_RUNNING 2

struct MidiCableSlot {
    ULONG State;
    CMiniportMidiStream* Stream;  // not referenced; the stream clears it when it goes
};

// The filter's pin data ranges.
extern const KSDATARANGE_MUSIC MidiStreamDataRange;
extern const KSDATARANGE MidiBusDataRange;

class CMiniportMidi : public IMiniportMidi, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CMiniportMidi(_In_opt_ PUNKNOWN OuterUnknown);
    ~CMiniportMidi() override;

    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(_Out_ PPCFILTER_DESCRIPTOR* Description) override;
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(_In_ ULONG PinId, _In_ PKSDATARANGE DataRange,
                                                  _In_ PKSDATARANGE MatchingDataRange, _In_ ULONG OutputBufferLength,
                                                  _Out_opt_ PVOID ResultantFormat,
                                                  _Out_ PULONG ResultantFormatLength) override;
    // IMiniportMidi
    STDMETHODIMP_(NTSTATUS) Init(_In_ PUNKNOWN UnknownAdapter, _In_opt_ PRESOURCELIST ResourceList, _In_ PPORTMIDI Port,
                                 _Out_opt_ PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP_(void) Service() override;
    STDMETHODIMP_(NTSTATUS) NewStream(_Out_ PMINIPORTMIDISTREAM* Stream, _In_opt_ PUNKNOWN OuterUnknown,
                                      _In_ POOL_TYPE PoolType, _In_ ULONG Pin, _In_ BOOLEAN Capture,
                                      _In_opt_ PKSDATAFORMAT DataFormat, _Out_ PSERVICEGROUP* ServiceGroup) override;

    // Called by the adapter with every device power change.
    _IRQL_requires_(PASSIVE_LEVEL) VOID OnPowerStateChange(_In_ DEVICE_POWER_STATE PowerState);
    DEVICE_POWER_STATE GetLastPowerState() const { return m_LastPowerState; }

    // For the streams. Attach and detach take the direction's slot lock; the
    // per-cable state operations run at PASSIVE_LEVEL under its mutex and
    // answer the pipe operation's status. A pipe operation that fails leaves
    // the slot in its old state.
    _IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
        AttachCaptureStream(_In_ ULONG Cable, _In_ CMiniportMidiStream* Stream);
    _IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS AttachRenderStream(_In_ ULONG Cable, _In_ CMiniportMidiStream* Stream);
    _IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
        DetachCaptureStream(_In_ ULONG Cable, _In_ CMiniportMidiStream* Stream);
    _IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS DetachRenderStream(_In_ ULONG Cable, _In_ CMiniportMidiStream* Stream);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS AcquireCaptureCable(_In_ ULONG Cable);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS RunCaptureCable(_In_ ULONG Cable);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PauseCaptureCable(_In_ ULONG Cable);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS StopCaptureCable(_In_ ULONG Cable);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS AcquireRenderCable(_In_ ULONG Cable);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS RunRenderCable(_In_ ULONG Cable);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PauseRenderCable(_In_ ULONG Cable);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS StopRenderCable(_In_ ULONG Cable);
    // Stores one packet in the render ring; FALSE when the ring is full. The
    // caller restarts the drain with KickRenderPipe once it holds no spin lock.
    _IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
        QueueRenderPacket(_In_ ULONG Cable, _In_ UCHAR CodeIndex, _In_ UCHAR Byte1, _In_ UCHAR Byte2, _In_ UCHAR Byte3);
    _IRQL_requires_max_(DISPATCH_LEVEL) VOID KickRenderPipe();

    // For the transport.
    _IRQL_requires_max_(DISPATCH_LEVEL) VOID
        RouteCapturePackets(_In_reads_bytes_(ByteCount) const UCHAR* Buffer, _In_ ULONG ByteCount);
    _IRQL_requires_max_(DISPATCH_LEVEL) USHORT
        ReadRenderPackets(_Out_writes_bytes_to_(Capacity, return ) PUCHAR Buffer, _In_ USHORT Capacity);
    _IRQL_requires_max_(DISPATCH_LEVEL) VOID ResetRenderRing();
    // Ring space freed: the render streams queue the packets they hold.
    _IRQL_requires_max_(DISPATCH_LEVEL) VOID RequeueHeldPackets();
    _IRQL_requires_max_(DISPATCH_LEVEL) VOID NotifyPort();
    CUsbAudioDevice* GetUsbDevice() const { return m_UsbDevice; }

private:
    friend class CMiniportMidiTestPeer;

    struct CableDirection {
        MidiCableSlot* Slots;
        PKSPIN_LOCK Lock;
        PKMUTEX Mutex;
        MidiPipeContext* Context;
    };
    CableDirection Direction(BOOLEAN Capture);
    NTSTATUS ExchangeStream(BOOLEAN Capture, ULONG Cable, CMiniportMidiStream* Expected,
                            CMiniportMidiStream* Replacement, NTSTATUS Refusal);
    NTSTATUS ChangeCableState(BOOLEAN Capture, ULONG Cable, ULONG Operation);
    NTSTATUS PipeOperation(MidiPipeContext* Context, ULONG Operation, ULONG Cable, const MidiCableSlot* Slots);
    NTSTATUS CableOfPin(ULONG Pin, BOOLEAN Capture, PULONG Cable) const;
    VOID BuildFilterDescriptor();
    VOID ReleaseResources();

    PPORTMIDI m_Port;
    PADAPTERCOMMON m_AdapterCommon;
    CUsbAudioDevice* m_UsbDevice;
    PSERVICEGROUP m_ServiceGroup;
    PUCHAR m_RenderRing;
    ULONG m_RenderReadIndex;
    ULONG m_RenderWriteIndex;
    KSPIN_LOCK m_RenderRingLock;
    ULONG m_OutJackCount;
    ULONG m_InJackCount;
    MidiPipeContext m_CaptureContext;
    MidiPipeContext m_RenderContext;
    MidiCableSlot m_CaptureCables[MIDI_CABLE_COUNT];
    KSPIN_LOCK m_CaptureCableLock;
    KMUTEX m_CaptureCableMutex;
    MidiCableSlot m_RenderCables[MIDI_CABLE_COUNT];
    KSPIN_LOCK m_RenderCableLock;
    KMUTEX m_RenderCableMutex;
    PCFILTER_DESCRIPTOR m_FilterDescriptor;
    PCPIN_DESCRIPTOR m_Pins[MIDI_MAXIMUM_PINS];
    PCNODE_DESCRIPTOR m_Nodes[MIDI_MAXIMUM_NODES];
    PCCONNECTION_DESCRIPTOR m_Connections[MIDI_MAXIMUM_CONNECTIONS];
    GUID m_OutJackPinNames[MIDI_MAXIMUM_JACKS];
    GUID m_InJackPinNames[MIDI_MAXIMUM_JACKS];
    // Set (under the ring lock) when the ring refused a packet: a stream holds it.
    volatile LONG m_RenderHeld;
    DEVICE_POWER_STATE m_LastPowerState;
};

_Must_inspect_result_ NTSTATUS CreateMiniportMidi(_Out_ PUNKNOWN* Unknown, _In_ REFCLSID ClassId,
                                                  _In_opt_ PUNKNOWN OuterUnknown, _In_ POOL_TYPE PoolType);
