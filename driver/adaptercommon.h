// CAdapterCommon: the per-device adapter object. One exists for each started
// device object; it holds the device's USB Audio Class model, the registered
// miniports, the power state, the sample rate and clock source, the stream
// control state and the private clients, and offers IAdapterCommon to the
// miniports, IAdapterPowerManagement to PortCls and IAdapterAsio to the
// private client path.
//
// Its members span these files:
//   adaptercommon.cpp                   construction, destruction, interface queries,
//                                       miniport registration, power, surprise removal
//   adaptercommon_startup.cpp           Init, the sample rate, pin queries, serial number,
//                                       device properties and registry
//   engine/adaptercommon_streamcontrol.cpp   stream formats, start and stop
//   engine/adaptercommon_streaming.cpp       streaming threads, transfers and DPCs
//   engine/adaptercommon_rings.cpp      the rings' adapter-side members (mix, conversion)
//   wavert/adaptercommon_nodeproperties.cpp  node property requests of the filter
//   client/adaptercommon_clientservice.cpp   the private clients' requests
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "adapterinterfaces.h"
#include "wavert/usbaudiodevice_filter.h"
#include "engine/rings.h"
#include "engine/adaptercommon_streaming.h"
#include "usb/usbaudiodevice.h"

// Pool tag "PcCr": the adapter and miniport objects.
#define PCCR_POOL_TAG 'rCcP'

// Direction indexes of the per-direction members.
#define ADAPTER_RENDER 0
// The two indexes subscript every two-element member array, and the inline accessors write the
// same choice as "Capture ? 1 : 0", so the values must stay 0 and 1. That expression also maps any
// nonzero BOOLEAN to 1, where using the argument itself as a subscript could run past the array.
#define ADAPTER_CAPTURE 1

// A stream format, negotiated or configured on USB.
struct StreamFormat {
    USHORT FormatTag;
    ULONG Channels;
    ULONG BitsPerSample;
    ULONG SampleRate;
    // Bytes in one frame across all channels, as in WAVEFORMATEX: two channels of 16 bits make 2 *
    // 16 / 8 = 4.
    ULONG BlockAlign;
};

class CAdapterCommon : public IAdapterCommon, public IAdapterPowerManagement, public IAdapterAsio, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CAdapterCommon(_In_ PUNKNOWN OuterUnknown);
    ~CAdapterCommon() override;

    // IAdapterCommon
    _Must_inspect_result_ STDMETHODIMP_(NTSTATUS) Init(_In_ PDEVICE_OBJECT PhysicalDeviceObject,
                                                       _In_ PDEVICE_OBJECT FunctionalDeviceObject) override;
    STDMETHODIMP_(VOID) SetWaveMiniport(_In_opt_ IMiniportWaveRTPrivate* Miniport,
                                        _In_opt_ IMiniportWaveRTPrivate* Departing) override;
    STDMETHODIMP_(VOID) SetMidiMiniport(_In_opt_ CMiniportMidi* Miniport, _In_opt_ CMiniportMidi* Departing) override;
    STDMETHODIMP_(NTSTATUS) GetStreamFormat(_In_ ULONG PinId, _Out_ PULONG Channels, _Out_ PULONG BitsPerSample,
                                            _Out_ PULONG SampleRate) override;
    STDMETHODIMP_(NTSTATUS) SetStreamFormat(_In_ BOOLEAN Capture, _In_ USHORT FormatTag, _In_ ULONG Channels,
                                            _In_ ULONG BitsPerSample, _In_ ULONG SampleRate) override;
    STDMETHODIMP_(NTSTATUS) ResetStreamFormat(_In_ BOOLEAN Capture, _In_ USHORT FormatTag, _In_ ULONG Channels,
                                              _In_ ULONG BitsPerSample, _In_ ULONG SampleRate) override;
    STDMETHODIMP_(VOID) CloseStream(_In_ BOOLEAN Capture) override;
    _Must_inspect_result_ STDMETHODIMP_(NTSTATUS) StartStream(_In_ BOOLEAN Capture) override;
    STDMETHODIMP_(NTSTATUS) StopStream(_In_ BOOLEAN Capture) override;
    STDMETHODIMP_(NTSTATUS) SetWaveRtActive(_In_ BOOLEAN Capture) override;
    STDMETHODIMP_(NTSTATUS) ClearWaveRtActive(_In_ BOOLEAN Capture) override;
    STDMETHODIMP_(VOID) QueueRenderRegion(_In_reads_bytes_(Length) PVOID Data, _In_ ULONG Length) override;
    STDMETHODIMP_(VOID) QueueCaptureRegion(_In_reads_bytes_(Length) PVOID Data, _In_ ULONG Length) override;
    STDMETHODIMP_(VOID) SurpriseRemoval() override;
    STDMETHODIMP_(NTSTATUS) HandleNodeProperty(_Inout_ PPCPROPERTY_REQUEST PropertyRequest) override;
    STDMETHODIMP_(NTSTATUS) GetPinDataRange(_In_ ULONG PinId, _Out_ PULONG Channels, _Out_ PULONG LowestBits,
                                            _Out_ PULONG HighestBits, _Out_ PULONG LowestRate,
                                            _Out_ PULONG HighestRate) override;
    _Must_inspect_result_ STDMETHODIMP_(NTSTATUS) QueryPin(_In_ ULONG PinId, _In_ PVOID Request,
                                                           _Out_ PULONG Result) override;
    STDMETHODIMP_(NTSTATUS) GetSampleRate(_Out_ PULONG SampleRate) override;
    STDMETHODIMP_(NTSTATUS) SetSampleRate(_In_ ULONG SampleRate, _In_ BOOLEAN Public) override;
    STDMETHODIMP_(NTSTATUS) GetSampleRateRange(_Out_ PULONG Lowest, _Out_ PULONG Highest) override;
    STDMETHODIMP_(VOID) SetPowerState(_In_ DEVICE_POWER_STATE PowerState) override;
    _Must_inspect_result_ STDMETHODIMP_(NTSTATUS) BuildFilterDescriptor(_Out_ PPCFILTER_DESCRIPTOR Descriptor) override;
    STDMETHODIMP_(VOID) FreeFilterDescriptor(_Inout_ PPCFILTER_DESCRIPTOR Descriptor) override;
    STDMETHODIMP_(NTSTATUS) GetSerialNumberString(_In_ USHORT LanguageId, _Out_writes_bytes_(Size) PVOID Buffer,
                                                  _In_ ULONG Size) override;
    STDMETHODIMP_(CUsbAudioDevice*) GetUsbDevice() override;

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(_In_ POWER_STATE NewState) override;
    _Must_inspect_result_ STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(_In_ POWER_STATE NewStateQuery) override;
    _Must_inspect_result_ STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(
        _Inout_ PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    // IAdapterAsio
    STDMETHODIMP_(VOID) RegisterClient(_Inout_ AsioClientContext* Context) override;
    STDMETHODIMP_(VOID) UnregisterClient(_Inout_ AsioClientContext* Context) override;
    STDMETHODIMP_(NTSTATUS) Write(_Inout_ PIRP Irp) override;
    STDMETHODIMP_(VOID) CancelIrps(_In_ PFILE_OBJECT FileObject, _In_ ULONG Which) override;
    _Must_inspect_result_ STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop() override;
    STDMETHODIMP_(NTSTATUS) SetBufferSize(_In_ ULONG Samples) override;
    STDMETHODIMP_(NTSTATUS) SetClockSource(_In_ ULONG ClockSourceId, _In_ BOOLEAN Force) override;
    STDMETHODIMP_(NTSTATUS) GetUsbSpeed(_Out_ PULONG Speed) override;
    STDMETHODIMP_(NTSTATUS) GetXrunCount(_Out_ PULONG Count) override;
    STDMETHODIMP_(NTSTATUS) GetMargin(_Out_ PULONG Margin) override;
    STDMETHODIMP_(NTSTATUS) SetMargin(_In_ ULONG Margin) override;
    STDMETHODIMP_(VOID) RefreshClientState() override;

    // Client service (client/adaptercommon_clientservice.cpp).
    VOID SuspendClients();
    VOID ResumeClients();
    BOOLEAN PlaceClientWrite(_Inout_ AsioClientContext* Client, _In_ const RingFrameLayout* Layout,
                             _Out_ PULONG Offset);
    _IRQL_requires_(DISPATCH_LEVEL) VOID ServeClient(_Inout_ AsioClientContext* Client, _In_ ULONG BlockAlign,
                                                     _Inout_ PLIST_ENTRY Done, _Inout_ PLIST_ENTRY Failed);
    _IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ConfigureClientDirection(_In_ BOOLEAN Capture);
    VOID ReadRunCounts(_Out_writes_(2) LONG* Counts);
    _IRQL_requires_max_(PASSIVE_LEVEL) VOID GiveBackRunCounts(_In_reads_(2) const LONG* Before);

    // Stream control (engine/adaptercommon_streamcontrol.cpp).
    VOID StopThreads();
    VOID FlushRenderRegions(_In_ BOOLEAN WithTransferLock);
    VOID FlushCaptureRegions();
    NTSTATUS SetStreamFormatLocked(_In_ BOOLEAN Capture, _In_ USHORT FormatTag, _In_ ULONG Channels,
                                   _In_ ULONG BitsPerSample, _In_ ULONG SampleRate);
    _IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS StartStreamLocked(_In_ BOOLEAN Capture);
    _IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS StopStreamLocked(_In_ BOOLEAN Capture);

    // Streaming threads and transfers (engine/adaptercommon_streaming.cpp).
    NTSTATUS SetRunEvent(_In_ BOOLEAN Capture);
    NTSTATUS ClearRunEvent(_In_ BOOLEAN Capture);

    // Rings (engine/adaptercommon_rings.cpp). AddToRenderRing is the private clients' playback path.
    ULONG BytesToFrames(_In_ BOOLEAN Capture, _In_ ULONG Bytes);
    VOID ConvertCaptureToWaveRt(_In_reads_bytes_(Bytes) PUCHAR Data, _In_ ULONG Bytes, _In_ ULONG StreamChannels,
                                _In_ ULONG StreamBits, _In_ ULONG DeviceChannels, _In_ ULONG DeviceBits);
    VOID MixRenderRegions(_Out_writes_bytes_opt_(UnitBytes) PUCHAR Target, _In_ ULONG UnitBytes,
                          _In_ ULONG DeviceChannels, _In_ ULONG DeviceBits, _In_ ULONG StreamChannels,
                          _In_ ULONG StreamBits);
    VOID MaintainRenderRing(_In_ ULONG UnitBytes);
    // Adds Count samples of the render device's width at *Offset, or where
    // the bus leaves them room (PlaceClearOfBus); *Offset becomes the offset
    // after them. FALSE when they have no room (nothing is added).
    _Must_inspect_result_ BOOLEAN AddToRenderRing(_Inout_ PULONG Offset, _In_reads_bytes_(Count) const UCHAR* Samples,
                                                  _In_ ULONG Count);
    RingFrameLayout RenderRingLayout() const;
    // Filled by the client service (client/adaptercommon_clientservice.cpp): completes what the
    // queued client reads can take from the capture ring.
    VOID ServeClientReads();

    BOOLEAN IsWaveRtActive(_In_ BOOLEAN Capture) const { return ReadBooleanNoFence(&m_WaveRtActive[Capture ? 1 : 0]); }
    ULONGLONG GetCaptureFrameCounter();  // under the packet lock
    ULONG GetQueuedRegionCount(_In_ BOOLEAN Capture);

    // Topology node properties (wavert/adaptercommon_nodeproperties.cpp).
    _IRQL_requires_max_(PASSIVE_LEVEL) FilterNodeRecord* GetNodeDescriptor(_In_ ULONG NodeIndex);
    _IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
        GetChannelVolume(_In_ ULONG Node, _In_ LONG Channel, _Out_ PLONG Level);
    _IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
        GetChannelVolumeRange(_In_ ULONG Node, _In_ LONG Channel, _Out_ PLONG Minimum, _Out_ PLONG Maximum,
                              _Out_ PULONG Step);
    _IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
        SetChannelVolume(_In_ ULONG Node, _In_ LONG Channel, _In_ LONG Level);
    _IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
        GetChannelMute(_In_ ULONG Node, _In_ LONG Channel, _Out_ PULONG Mute);

    // Start-up helpers (adaptercommon_startup.cpp).
    FilterPinRecord* GetPinDescriptor(_In_ ULONG PinId);
    BOOLEAN IsCapturePin(_In_ ULONG PinId);
    BOOLEAN StreamThreadExists() const;

    // State the miniports and the client path read.
    BOOLEAN IsMidiFunction() const { return m_IsMidiFunction; }
    IMiniportWaveRTPrivate* GetWaveMiniport() const { return m_WaveMiniport; }
    CMiniportMidi* GetMidiMiniport() const { return m_MidiMiniport; }
    ULONG GetAsioBufferSize() const { return m_AsioBufferSize; }

private:
    // Tests read the streaming state through tests/support/adaptercommon_testpeer.h.
    friend class CAdapterCommonTestPeer;

    VOID AcquireStreamMutex();
    VOID ReleaseStreamMutex();
    NTSTATUS RestoreClockSource();
    VOID SetInitialSampleRate();
    NTSTATUS ReplaceWaveSubdevice(_In_ ULONG SampleRate);
    NTSTATUS StopLocked();

    // Topology node properties (wavert/adaptercommon_nodeproperties.cpp).
    _IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
        HandleVolumeProperty(_Inout_ PPCPROPERTY_REQUEST PropertyRequest);
    _IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
        VolumeBasicSupport(_Inout_ PPCPROPERTY_REQUEST PropertyRequest);
    _IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
        HandleMuteProperty(_Inout_ PPCPROPERTY_REQUEST PropertyRequest);
    _IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
        MuteBasicSupport(_Inout_ PPCPROPERTY_REQUEST PropertyRequest);
    _IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
        SetRoundedChannelVolume(_In_ ULONG Node, _In_ LONG Channel, _Inout_ PLONG Level);
    _IRQL_requires_max_(PASSIVE_LEVEL) CFeatureUnit* FeatureUnitOfNode(_In_ ULONG Node, _Out_ PLONG KsChannels);

    // Stream control (engine/adaptercommon_streamcontrol.cpp).
    _IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ConfigureDirection(_In_ BOOLEAN Capture);
    NTSTATUS ComputeRenderTransferSize();
    NTSTATUS ResetDirection(_In_ BOOLEAN Capture);
    NTSTATUS StopDirection(_In_ BOOLEAN Capture);
    VOID SetStreamFormatRecord(_In_ BOOLEAN Capture, _In_ USHORT FormatTag, _In_ ULONG Channels,
                               _In_ ULONG BitsPerSample, _In_ ULONG SampleRate);
    RegionQueue RegionQueueOf(_In_ BOOLEAN Capture);

    // Streaming threads and transfers (engine/adaptercommon_streaming.cpp).
    VOID InitializeStreamingEngine();
    _Must_inspect_result_ NTSTATUS StartThread(_In_ BOOLEAN Capture);
    VOID ReleaseRunCount(_In_ BOOLEAN Capture);
    static VOID RenderThreadRoutine(_In_opt_ PVOID Context);
    static VOID CaptureThreadRoutine(_In_opt_ PVOID Context);
    VOID RunRenderThread();
    VOID RenderLoop();
    VOID CaptureLoop();
    VOID RecoverRenderPipe();
    VOID RecoverCapturePipe();
    VOID SubmitRenderTransfer(_Inout_ AudioTransfer* Descriptor);
    VOID SubmitRenderLink();
    VOID EndRenderChain(_Inout_ AudioTransfer* Descriptor);
    _Must_inspect_result_ NTSTATUS SubmitCaptureTransfer(_Inout_ AudioTransfer* Context);
    VOID EndCaptureChain(_Inout_ AudioTransfer* Context);
    VOID BeginChain(_In_ BOOLEAN Capture);
    _IRQL_requires_max_(DISPATCH_LEVEL) static VOID
        OnRenderTransferComplete(_In_ NTSTATUS Status, _In_ ULONG Bytes, _In_opt_ PVOID Context, _In_ ULONG Frames);
    _IRQL_requires_max_(DISPATCH_LEVEL) static VOID
        OnCaptureTransferComplete(_In_ NTSTATUS Status, _In_ ULONG Bytes, _In_opt_ PVOID Context, _In_ ULONG Frames);
    _IRQL_requires_(DISPATCH_LEVEL) static VOID RenderDpcRoutine(_In_ PKDPC Dpc, _In_opt_ PVOID DeferredContext,
                                                                 _In_opt_ PVOID Argument1, _In_opt_ PVOID Argument2);
    _IRQL_requires_(DISPATCH_LEVEL) static VOID CaptureDpcRoutine(_In_ PKDPC Dpc, _In_opt_ PVOID DeferredContext,
                                                                  _In_opt_ PVOID Argument1, _In_opt_ PVOID Argument2);
    VOID ResubmitRenderTransfers();
    VOID ProcessCapturedPackets();
    _IRQL_requires_(DISPATCH_LEVEL) VOID ProcessCapturePacket(_Inout_ CapturePacket* Packet, _In_ ULONG Dropped);
    _IRQL_requires_(DISPATCH_LEVEL) BOOLEAN MoveRenderUnit();
    _IRQL_requires_(DISPATCH_LEVEL) ULONG RenderBytesInTransit(_Out_ PULONG TakenPosition);
    _IRQL_requires_(DISPATCH_LEVEL) ULONG PlaceClearOfBus(_In_ ULONG Offset, _In_ ULONG Bytes);
    _IRQL_requires_(DISPATCH_LEVEL) PUCHAR PlaceRenderMix(_In_ ULONG Offset, _Out_ PBOOLEAN Late);
    _IRQL_requires_(DISPATCH_LEVEL) VOID NoteRenderBusRunning(_In_ BOOLEAN Running);
    VOID CountForClients();
    BOOLEAN WaitClockValid(_In_ LONGLONG Timeout);
    BOOLEAN NoteDeviceGone(_In_ NTSTATUS Status);
    BOOLEAN DeviceUnavailable() const;
    BOOLEAN DeviceParked() const;
    DEVICE_POWER_STATE DevicePowerState() const;
    VOID SetDevicePowerState(_In_ DEVICE_POWER_STATE State);
    NTSTATUS AbortDataPipe(_In_ BOOLEAN Capture);
    NTSTATUS ResetDataPipe(_In_ BOOLEAN Capture);
    VOID ReturnPacket(_Inout_ CapturePacket* Packet);

    PDEVICE_OBJECT m_PhysicalDeviceObject;
    PDEVICE_OBJECT m_FunctionalDeviceObject;
    CUsbAudioDevice m_UsbDevice;
    ULONG m_IsMidiFunction;  // copied from the device extension's flag by Init

    // NULL while no filter is registered. It is cleared by an interlocked compare with the
    // departing miniport, so a registration made meanwhile by another miniport survives.
    IMiniportWaveRTPrivate* volatile m_WaveMiniport;
    CMiniportMidi* volatile m_MidiMiniport;

    // Changed by the power callbacks, read by the transfer paths at any
    // time: written and read atomically (DevicePowerState, DeviceParked).
    DEVICE_POWER_STATE m_DevicePowerState;
    // Read together with m_DevicePowerState: after a rate change the clients are resumed only in
    // D0 with no power-down pending.
    BOOLEAN m_PowerDownPending;

    // Stream control.
    ULONG m_PacketsPerTransfer[2];
    ULONG m_TransferBytes[2];
    // A mutex and not a spin lock, because its holders do blocking work such as installing a
    // filter. The owning thread may take it again, once per matching release.
    KMUTEX m_StreamMutex;
    StreamFormat m_StreamFormat[2];
    StreamFormat m_DeviceFormat[2];
    BOOLEAN m_StreamOpen[2];

    // The USB model keeps its own copy, and the start-up code sets both together. Zero means that
    // no rate is fixed yet, and GetPinDataRange then leaves the device's full range alone.
    ULONG m_SampleRate;
    ULONG m_ClockSource;
    volatile LONG m_RestoreClockPending;

    // Streaming engine.
    NPAGED_LOOKASIDE_LIST m_RegionLookaside;
    NPAGED_LOOKASIDE_LIST m_TransferLookaside;
    PKTHREAD m_Thread[2];
    KEVENT m_StopEvent[2];
    KEVENT m_ErrorEvent[2];
    KEVENT m_RunEvent[2];
    KEVENT m_DrainedEvent[2];
    KSEMAPHORE m_RenderSemaphore;
    KSEMAPHORE m_CaptureSemaphore;
    LIST_ENTRY m_RegionQueue[2];
    KSPIN_LOCK m_RegionQueueLock[2];
    KSPIN_LOCK m_RenderTransferLock;
    BOOLEAN m_WaveRtActive[2];
    LONG m_RunCount[2];
    KSPIN_LOCK m_RunCountLock;

    BOOLEAN m_SurpriseRemoved;

    // Streaming engine: transfer layout, rings, capture packets, render
    // descriptors, in-flight counts and DPCs.
    ULONG m_UnitCount;
    ULONG m_RenderTransferSize;
    ULONG m_RenderSlotIndex;
    ULONG m_BusPacketSize;  // of the configured streams
    ULONG m_BusFramesPerPacket;
    ULONG m_RenderMixIndex;
    ULONG m_RenderTakenPosition;  // the device has taken the ring up to here
    // Under the packet lock: the capture frame counter when the taken
    // position moved or the render chains started, when they started,
    // whether they run, and whether a slice of theirs completed.
    ULONGLONG m_RenderTakenFrames;
    LONGLONG m_RenderStartCounter;  // performance counter as the chains started
    BOOLEAN m_RenderBusRunning;
    BOOLEAN m_RenderSliceTaken;
    // Frames from a capture frame's number to the render ring frame the bus
    // plays at that time (modulo the ring's frames): set as the chains start,
    // as they start again from a slice further round the ring after a park or
    // a recovery while the capture count goes on. Client playback is placed
    // by it. Written under the packet lock, read atomically.
    ULONG m_RenderFrameShift;
    ULONGLONG m_CaptureFrameCounter;
    // Under the packet lock: filled packets dropped for want of a free one
    // since the capture DPC last took a packet, which the render side has yet
    // to move on by.
    ULONG m_CaptureTransfersDropped;
    RenderRing m_RenderRing;
    CaptureRing m_CaptureRing;
    CapturePacket m_CapturePackets[CAPTURE_PACKET_COUNT];
    LIST_ENTRY m_FreePackets;
    LIST_ENTRY m_FilledPackets;
    KSPIN_LOCK m_PacketLock;
    LIST_ENTRY m_RenderFreeDescriptors;  // under m_RenderTransferLock
    LIST_ENTRY m_CompletedRenders;
    KSPIN_LOCK m_CompletedRenderLock;
    ULONG m_InFlight[2];
    KSPIN_LOCK m_InFlightLock[2];
    KDPC m_Dpc[2];
    // Volatile LONG suits the Interlocked functions. A plain increment or a test followed by a
    // store would still not be atomic across processors.
    volatile LONG m_CaptureDpcBusy;
    volatile LONG m_RenderLinksPending;
    volatile LONG m_RenderSubmitter;

    // Private clients.
    LIST_ENTRY m_ClientList;
    KSPIN_LOCK m_ClientListLock;
    ULONG m_AsioBufferSize;
    BOOLEAN m_DeviceGone;
    BOOLEAN m_AnyClientStarted;  // written under the client list lock, read without it
    // Client starts whose uses are still held (under the stream-control
    // mutex): a surprise removal gives back every one of them.
    ULONG m_ClientStarts;
    ULONG m_OutputMargin;
    volatile LONG m_XrunCount;
};

// The driver-wide "gDumpCapture" setting, read at every Init.
extern ULONG g_DumpCapture;
