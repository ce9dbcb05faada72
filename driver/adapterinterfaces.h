// The adapter object's own interfaces: IAdapterCommon for the miniports,
// streams and IRP handlers, and IAdapterAsio for the private client path.
// Slots are in their fixed order; PortCls's IAdapterPowerManagement is the
// third interface of the object.
#pragma once

#include <portcls.h>

class CUsbAudioDevice;
class CMiniportMidi;
struct AsioClientContext;
interface IMiniportWaveRTPrivate;

DEFINE_GUID(IID_IAdapterCommon, 0x6879BBBE, 0xD439, 0x491A, 0x9F, 0x8F, 0x24, 0x67, 0xA4, 0x1B, 0x69, 0x0B);
DEFINE_GUID(IID_IAdapterAsio, 0x3D6D741A, 0x9FFF, 0x4A69, 0x9B, 0x22, 0x02, 0x45, 0x50, 0xB3, 0xD3, 0xF3);

// CancelIrps: which requests to cancel.
#define ADAPTER_CANCEL_READS 0x00000001
#define ADAPTER_CANCEL_ALL 0x00000003

DECLARE_INTERFACE_(IAdapterCommon, IUnknown) {
    STDMETHOD_(NTSTATUS, Init)(THIS_ PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT FunctionalDeviceObject) PURE;
    // Registers Miniport when Departing is NULL. A miniport that goes away
    // passes NULL and itself as Departing: the registration is cleared only
    // while it still names the departing miniport, so that an older filter's
    // miniport leaves a newer one registered.
    STDMETHOD_(VOID, SetWaveMiniport)(THIS_ IMiniportWaveRTPrivate* Miniport, IMiniportWaveRTPrivate* Departing) PURE;
    STDMETHOD_(VOID, SetMidiMiniport)(THIS_ CMiniportMidi* Miniport, CMiniportMidi* Departing) PURE;
    STDMETHOD_(NTSTATUS, GetStreamFormat)(THIS_ ULONG PinId, PULONG Channels, PULONG BitsPerSample,
                                          PULONG SampleRate) PURE;
    STDMETHOD_(NTSTATUS, SetStreamFormat)(THIS_ BOOLEAN Capture, USHORT FormatTag, ULONG Channels,
                                          ULONG BitsPerSample, ULONG SampleRate) PURE;
    STDMETHOD_(NTSTATUS, ResetStreamFormat)(THIS_ BOOLEAN Capture, USHORT FormatTag, ULONG Channels,
                                            ULONG BitsPerSample, ULONG SampleRate) PURE;
    STDMETHOD_(VOID, CloseStream)(THIS_ BOOLEAN Capture) PURE;
    STDMETHOD_(NTSTATUS, StartStream)(THIS_ BOOLEAN Capture) PURE;
    STDMETHOD_(NTSTATUS, StopStream)(THIS_ BOOLEAN Capture) PURE;
    STDMETHOD_(NTSTATUS, SetWaveRtActive)(THIS_ BOOLEAN Capture) PURE;
    STDMETHOD_(NTSTATUS, ClearWaveRtActive)(THIS_ BOOLEAN Capture) PURE;
    STDMETHOD_(VOID, QueueRenderRegion)(THIS_ PVOID Data, ULONG Length) PURE;
    STDMETHOD_(VOID, QueueCaptureRegion)(THIS_ PVOID Data, ULONG Length) PURE;
    STDMETHOD_(VOID, SurpriseRemoval)(THIS) PURE;
    STDMETHOD_(NTSTATUS, HandleNodeProperty)(THIS_ PPCPROPERTY_REQUEST PropertyRequest) PURE;
    STDMETHOD_(NTSTATUS, GetPinDataRange)(THIS_ ULONG PinId, PULONG Channels, PULONG LowestBits, PULONG HighestBits,
                                          PULONG LowestRate, PULONG HighestRate) PURE;
    STDMETHOD_(NTSTATUS, QueryPin)(THIS_ ULONG PinId, PVOID Request, PULONG Result) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRate)(THIS_ PULONG SampleRate) PURE;
    STDMETHOD_(NTSTATUS, SetSampleRate)(THIS_ ULONG SampleRate, BOOLEAN Public) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRateRange)(THIS_ PULONG Lowest, PULONG Highest) PURE;
    STDMETHOD_(VOID, SetPowerState)(THIS_ DEVICE_POWER_STATE PowerState) PURE;
    STDMETHOD_(NTSTATUS, BuildFilterDescriptor)(THIS_ PPCFILTER_DESCRIPTOR Descriptor) PURE;
    STDMETHOD_(VOID, FreeFilterDescriptor)(THIS_ PPCFILTER_DESCRIPTOR Descriptor) PURE;
    STDMETHOD_(NTSTATUS, GetSerialNumberString)(THIS_ USHORT LanguageId, PVOID Buffer, ULONG Size) PURE;
    STDMETHOD_(CUsbAudioDevice*, GetUsbDevice)(THIS) PURE;
};
typedef IAdapterCommon* PADAPTERCOMMON;

DECLARE_INTERFACE_(IAdapterAsio, IUnknown) {
    STDMETHOD_(VOID, RegisterClient)(THIS_ AsioClientContext* Context) PURE;
    STDMETHOD_(VOID, UnregisterClient)(THIS_ AsioClientContext* Context) PURE;
    STDMETHOD_(NTSTATUS, Write)(THIS_ PIRP Irp) PURE;
    STDMETHOD_(VOID, CancelIrps)(THIS_ PFILE_OBJECT FileObject, ULONG Which) PURE;
    STDMETHOD_(NTSTATUS, Start)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Stop)(THIS) PURE;
    STDMETHOD_(NTSTATUS, SetBufferSize)(THIS_ ULONG Samples) PURE;
    STDMETHOD_(NTSTATUS, SetClockSource)(THIS_ ULONG ClockSourceId, BOOLEAN Force) PURE;
    STDMETHOD_(NTSTATUS, GetUsbSpeed)(THIS_ PULONG Speed) PURE;
    STDMETHOD_(NTSTATUS, GetXrunCount)(THIS_ PULONG Count) PURE;
    STDMETHOD_(NTSTATUS, GetMargin)(THIS_ PULONG Margin) PURE;
    STDMETHOD_(NTSTATUS, SetMargin)(THIS_ ULONG Margin) PURE;
    STDMETHOD_(VOID, RefreshClientState)(THIS) PURE;
};
typedef IAdapterAsio* PADAPTERASIO;

// Makes the adapter object with one reference on its IUnknown.
NTSTATUS CreateAdapterCommon(PUNKNOWN* Unknown);
