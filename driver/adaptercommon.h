// CAdapterCommon: the per-device adapter object. One exists for each started
// device object; it holds the device's USB Audio Class model, the registered
// miniports, the power state, the sample rate and clock source, the stream
// control state and the private clients, and offers IAdapterCommon to the
// miniports, IAdapterPowerManagement to PortCls and IAdapterAsio to the
// private client path.
//
// adaptercommon.cpp: construction, destruction, interface queries, miniport
// registration, power and surprise removal. adapterstartup.cpp: Init, the
// sample rate, pin queries, serial number, device properties and registry.
// streamcontrol.cpp and clientservice.cpp: the stream and client operations.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "adapterinterfaces.h"
#include "filterdescriptor.h"
#include "rings.h"
#include "streamingthreads.h"
#include "usbaudiodevice.h"

// Pool tag "PcCr": the adapter and miniport objects.
#define PCCR_POOL_TAG 'rCcP'

// Direction indexes of the per-direction members.
#define ADAPTER_RENDER 0
#define ADAPTER_CAPTURE 1

// A stream format, negotiated or configured on USB.
struct StreamFormat {
    USHORT FormatTag;
    ULONG Channels;
    ULONG BitsPerSample;
    ULONG SampleRate;
    ULONG BlockAlign;
};

class CAdapterCommon : public IAdapterCommon, public IAdapterPowerManagement, public IAdapterAsio, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CAdapterCommon(PUNKNOWN OuterUnknown);
    ~CAdapterCommon() override;

    // IAdapterCommon
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT FunctionalDeviceObject) override;
    STDMETHODIMP_(VOID) SetWaveMiniport(IMiniportWaveRTPrivate* Miniport, IMiniportWaveRTPrivate* Departing) override;
    STDMETHODIMP_(VOID) SetMidiMiniport(CMiniportMidi* Miniport, CMiniportMidi* Departing) override;
    STDMETHODIMP_(NTSTATUS) GetStreamFormat(ULONG PinId, PULONG Channels, PULONG BitsPerSample,
                                            PULONG SampleRate) override;
    STDMETHODIMP_(NTSTATUS) SetStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG BitsPerSample,
                                            ULONG SampleRate) override;
    STDMETHODIMP_(NTSTATUS) ResetStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels,
                                              ULONG BitsPerSample, ULONG SampleRate) override;
    STDMETHODIMP_(VOID) CloseStream(BOOLEAN Capture) override;
    STDMETHODIMP_(NTSTATUS) StartStream(BOOLEAN Capture) override;
    STDMETHODIMP_(NTSTATUS) StopStream(BOOLEAN Capture) override;
    STDMETHODIMP_(NTSTATUS) SetWaveRtActive(BOOLEAN Capture) override;
    STDMETHODIMP_(NTSTATUS) ClearWaveRtActive(BOOLEAN Capture) override;
    STDMETHODIMP_(VOID) QueueRenderRegion(PVOID Data, ULONG Length) override;
    STDMETHODIMP_(VOID) QueueCaptureRegion(PVOID Data, ULONG Length) override;
    STDMETHODIMP_(VOID) SurpriseRemoval() override;
    STDMETHODIMP_(NTSTATUS) HandleNodeProperty(PPCPROPERTY_REQUEST PropertyRequest) override;
    STDMETHODIMP_(NTSTATUS) GetPinDataRange(ULONG PinId, PULONG Channels, PULONG LowestBits, PULONG HighestBits,
                                            PULONG LowestRate, PULONG HighestRate) override;
    STDMETHODIMP_(NTSTATUS) QueryPin(ULONG PinId, PVOID Request, PULONG Result) override;
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG SampleRate) override;
    STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG SampleRate, BOOLEAN Public) override;
    STDMETHODIMP_(NTSTATUS) GetSampleRateRange(PULONG Lowest, PULONG Highest) override;
    STDMETHODIMP_(VOID) SetPowerState(DEVICE_POWER_STATE PowerState) override;
    STDMETHODIMP_(NTSTATUS) BuildFilterDescriptor(PPCFILTER_DESCRIPTOR Descriptor) override;
    STDMETHODIMP_(VOID) FreeFilterDescriptor(PPCFILTER_DESCRIPTOR Descriptor) override;
    STDMETHODIMP_(NTSTATUS) GetSerialNumberString(USHORT LanguageId, PVOID Buffer, ULONG Size) override;
    STDMETHODIMP_(CUsbAudioDevice*) GetUsbDevice() override;

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    // IAdapterAsio
    STDMETHODIMP_(VOID) RegisterClient(AsioClientContext* Context) override;
    STDMETHODIMP_(VOID) UnregisterClient(AsioClientContext* Context) override;
    STDMETHODIMP_(NTSTATUS) Write(PIRP Irp) override;
    STDMETHODIMP_(VOID) CancelIrps(PFILE_OBJECT FileObject, ULONG Which) override;
    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop() override;
    STDMETHODIMP_(NTSTATUS) SetBufferSize(ULONG Samples) override;
    STDMETHODIMP_(NTSTATUS) SetClockSource(ULONG ClockSourceId, BOOLEAN Force) override;
    STDMETHODIMP_(NTSTATUS) GetUsbSpeed(PULONG Speed) override;
    STDMETHODIMP_(NTSTATUS) GetXrunCount(PULONG Count) override;
    STDMETHODIMP_(NTSTATUS) GetMargin(PULONG Margin) override;
    STDMETHODIMP_(NTSTATUS) SetMargin(ULONG Margin) override;
    STDMETHODIMP_(VOID) RefreshClientState() override;

    // Client service (clientservice.cpp).
    VOID SuspendClients();
    VOID ResumeClients();

    // Stream control (streamcontrol.cpp).
    VOID StopThreads();
    VOID FlushRenderRegions(BOOLEAN WithTransferLock);
    VOID FlushCaptureRegions();
    NTSTATUS SetStreamFormatLocked(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG BitsPerSample,
                                   ULONG SampleRate);
    NTSTATUS StartStreamLocked(BOOLEAN Capture);
    NTSTATUS StopStreamLocked(BOOLEAN Capture);

    // Streaming threads and transfers (streamingthreads.cpp).
    NTSTATUS SetRunEvent(BOOLEAN Capture);
    NTSTATUS ClearRunEvent(BOOLEAN Capture);

    // Rings (rings.cpp). AddToRenderRing is the private clients' playback path.
    ULONG BytesToFrames(BOOLEAN Capture, ULONG Bytes);
    VOID ConvertCaptureToWaveRt(PUCHAR Data, ULONG Bytes, ULONG StreamChannels, ULONG StreamBits,
                                ULONG DeviceChannels, ULONG DeviceBits);
    VOID MixRenderRegions(PUCHAR Target, ULONG UnitBytes, ULONG DeviceChannels, ULONG DeviceBits,
                          ULONG StreamChannels, ULONG StreamBits);
    VOID MaintainRenderRing(ULONG UnitBytes);
    VOID AddToRenderRing(ULONG Offset, const LONG* Samples, ULONG Count);
    // Filled by the client service (clientservice.cpp): completes what the
    // queued client reads can take from the capture ring.
    VOID ServeClientReads();

    // Streaming state, for the tests and the tools.
    const StreamFormat* GetDeviceFormat(BOOLEAN Capture) const { return &m_DeviceFormat[Capture ? 1 : 0]; }
    const StreamFormat* GetNegotiatedFormat(BOOLEAN Capture) const { return &m_StreamFormat[Capture ? 1 : 0]; }
    LONG GetRunCount(BOOLEAN Capture) const { return m_RunCount[Capture ? 1 : 0]; }
    BOOLEAN HasStreamThread(BOOLEAN Capture) const { return m_Thread[Capture ? 1 : 0] != NULL; }
    PKTHREAD GetStreamThread(BOOLEAN Capture) const { return m_Thread[Capture ? 1 : 0]; }
    BOOLEAN IsWaveRtActive(BOOLEAN Capture) const { return ReadBooleanNoFence(&m_WaveRtActive[Capture ? 1 : 0]); }
    BOOLEAN IsDeviceGone() const { return ReadBooleanNoFence(&m_DeviceGone); }
    ULONG GetPacketsPerTransfer(BOOLEAN Capture) const { return m_PacketsPerTransfer[Capture ? 1 : 0]; }
    ULONG GetTransferBytes(BOOLEAN Capture) const { return m_TransferBytes[Capture ? 1 : 0]; }
    ULONG GetUnitCount() const { return m_UnitCount; }
    ULONG GetRenderTransferSize() const { return m_RenderTransferSize; }
    RenderRing* GetRenderRing() { return &m_RenderRing; }
    CaptureRing* GetCaptureRing() { return &m_CaptureRing; }
    ULONGLONG GetCaptureFrameCounter();  // under the packet lock
    PKEVENT GetStopEvent(BOOLEAN Capture) { return &m_StopEvent[Capture ? 1 : 0]; }
    PKEVENT GetErrorEvent(BOOLEAN Capture) { return &m_ErrorEvent[Capture ? 1 : 0]; }
    PKEVENT GetRunEvent(BOOLEAN Capture) { return &m_RunEvent[Capture ? 1 : 0]; }
    PKEVENT GetDrainedEvent(BOOLEAN Capture) { return &m_DrainedEvent[Capture ? 1 : 0]; }
    ULONG GetQueuedRegionCount(BOOLEAN Capture);

    // Start-up helpers (adapterstartup.cpp).
    FilterPinRecord* GetPinDescriptor(ULONG PinId);
    BOOLEAN IsCapturePin(ULONG PinId);
    BOOLEAN StreamThreadExists() const;

    // State the tests and the stream engine read.
    DEVICE_POWER_STATE GetDevicePowerState() const { return m_DevicePowerState; }
    BOOLEAN IsPowerDownPending() const { return m_PowerDownPending; }
    BOOLEAN IsSurpriseRemoved() const { return m_SurpriseRemoved; }
    BOOLEAN IsMidiFunction() const { return m_IsMidiFunction; }
    ULONG GetClockSource() const { return m_ClockSource; }
    LONG GetRestoreClockPending() const { return m_RestoreClockPending; }
    IMiniportWaveRTPrivate* GetWaveMiniport() const { return m_WaveMiniport; }
    CMiniportMidi* GetMidiMiniport() const { return m_MidiMiniport; }
    ULONG GetAsioBufferSize() const { return m_AsioBufferSize; }

private:
    VOID AcquireStreamMutex();
    VOID ReleaseStreamMutex();
    NTSTATUS RestoreClockSource();
    VOID SetInitialSampleRate();
    NTSTATUS ReplaceWaveSubdevice(ULONG SampleRate);
    NTSTATUS StopLocked();

    // Stream control (streamcontrol.cpp).
    NTSTATUS ConfigureDirection(BOOLEAN Capture);
    NTSTATUS ComputeRenderTransferSize();
    NTSTATUS ResetDirection(BOOLEAN Capture);
    NTSTATUS StopDirection(BOOLEAN Capture);
    VOID SetStreamFormatRecord(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG BitsPerSample,
                               ULONG SampleRate);
    RegionQueue RegionQueueOf(BOOLEAN Capture);

    // Streaming threads and transfers (streamingthreads.cpp).
    VOID InitializeStreamingEngine();
    NTSTATUS StartThread(BOOLEAN Capture);
    VOID ReleaseRunCount(BOOLEAN Capture);
    static VOID RenderThreadRoutine(PVOID Context);
    static VOID CaptureThreadRoutine(PVOID Context);
    VOID RunRenderThread();
    VOID RenderLoop();
    VOID CaptureLoop();
    VOID RecoverRenderPipe();
    VOID RecoverCapturePipe();
    VOID SubmitRenderTransfer(AudioTransfer* Descriptor);
    VOID SubmitRenderLink();
    VOID EndRenderChain(AudioTransfer* Descriptor);
    NTSTATUS SubmitCaptureTransfer(AudioTransfer* Context);
    VOID EndCaptureChain(AudioTransfer* Context);
    VOID BeginChain(BOOLEAN Capture);
    static VOID OnRenderTransferComplete(NTSTATUS Status, ULONG Bytes, PVOID Context, ULONG Frames);
    static VOID OnCaptureTransferComplete(NTSTATUS Status, ULONG Bytes, PVOID Context, ULONG Frames);
    static VOID RenderDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID Argument1, PVOID Argument2);
    static VOID CaptureDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID Argument1, PVOID Argument2);
    VOID ResubmitRenderTransfers();
    VOID ProcessCapturedPackets();
    _IRQL_requires_(DISPATCH_LEVEL)
    VOID ProcessCapturePacket(_Inout_ CapturePacket* Packet, _In_ ULONG DroppedTransfers);
    _IRQL_requires_(DISPATCH_LEVEL)
    ULONG RenderBytesInTransit(_Out_ PULONG TakenPosition);
    VOID CountForClients();
    BOOLEAN WaitClockValid(LONGLONG Timeout);
    BOOLEAN NoteDeviceGone(NTSTATUS Status);
    BOOLEAN DeviceUnavailable() const;
    BOOLEAN DeviceParked() const;
    NTSTATUS AbortDataPipe(BOOLEAN Capture);
    NTSTATUS ResetDataPipe(BOOLEAN Capture);
    VOID ReturnPacket(CapturePacket* Packet);

    PDEVICE_OBJECT m_PhysicalDeviceObject;
    PDEVICE_OBJECT m_FunctionalDeviceObject;
    CUsbAudioDevice m_UsbDevice;
    ULONG m_IsMidiFunction;  // copied from the device extension's flag by Init

    IMiniportWaveRTPrivate* volatile m_WaveMiniport;
    CMiniportMidi* volatile m_MidiMiniport;

    DEVICE_POWER_STATE m_DevicePowerState;
    BOOLEAN m_PowerDownPending;

    // Stream control.
    ULONG m_PacketsPerTransfer[2];
    ULONG m_TransferBytes[2];
    KMUTEX m_StreamMutex;
    StreamFormat m_StreamFormat[2];
    StreamFormat m_DeviceFormat[2];
    BOOLEAN m_StreamOpen[2];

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
    ULONGLONG m_RenderTakenFrames;  // the capture frame counter then (packet lock)
    ULONGLONG m_CaptureFrameCounter;
    ULONG m_DroppedTransfers;  // since the capture DPC last took a packet (packet lock)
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
    volatile LONG m_CaptureDpcBusy;
    volatile LONG m_RenderLinksPending;
    volatile LONG m_RenderSubmitter;

    // Private clients.
    LIST_ENTRY m_ClientList;
    KSPIN_LOCK m_ClientListLock;
    ULONG m_AsioBufferSize;
    BOOLEAN m_DeviceGone;
    BOOLEAN m_AnyClientStarted;
    ULONG m_OutputMargin;
    volatile LONG m_XrunCount;
};

// The driver-wide "gDumpCapture" setting, read at every Init.
extern ULONG g_DumpCapture;
