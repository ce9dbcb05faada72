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
    _Must_inspect_result_ STDMETHOD_(NTSTATUS, Init)(THIS_ _In_ PDEVICE_OBJECT PhysicalDeviceObject,
                                                     _In_ PDEVICE_OBJECT FunctionalDeviceObject) PURE;
    // Registers Miniport when Departing is NULL. A miniport that goes away
    // passes NULL and itself as Departing: the registration is cleared only
    // while it still names the departing miniport, so that an older filter's
    // miniport leaves a newer one registered.
    STDMETHOD_(VOID, SetWaveMiniport)(THIS_ _In_opt_ IMiniportWaveRTPrivate * Miniport,
                                      _In_opt_ IMiniportWaveRTPrivate * Departing) PURE;
    STDMETHOD_(VOID, SetMidiMiniport)(THIS_ _In_opt_ CMiniportMidi * Miniport, _In_opt_ CMiniportMidi * Departing) PURE;
    STDMETHOD_(NTSTATUS, GetStreamFormat)(THIS_ _In_ ULONG PinId, _Out_ PULONG Channels, _Out_ PULONG BitsPerSample,
                                          _Out_ PULONG SampleRate) PURE;
    STDMETHOD_(NTSTATUS, SetStreamFormat)(THIS_ _In_ BOOLEAN Capture, _In_ USHORT FormatTag, _In_ ULONG Channels,
                                          _In_ ULONG BitsPerSample, _In_ ULONG SampleRate) PURE;
    STDMETHOD_(NTSTATUS, ResetStreamFormat)(THIS_ _In_ BOOLEAN Capture, _In_ USHORT FormatTag, _In_ ULONG Channels,
                                            _In_ ULONG BitsPerSample, _In_ ULONG SampleRate) PURE;
    STDMETHOD_(VOID, CloseStream)(THIS_ _In_ BOOLEAN Capture) PURE;
    _Must_inspect_result_ STDMETHOD_(NTSTATUS, StartStream)(THIS_ _In_ BOOLEAN Capture) PURE;
    STDMETHOD_(NTSTATUS, StopStream)(THIS_ _In_ BOOLEAN Capture) PURE;
    STDMETHOD_(NTSTATUS, SetWaveRtActive)(THIS_ _In_ BOOLEAN Capture) PURE;
    STDMETHOD_(NTSTATUS, ClearWaveRtActive)(THIS_ _In_ BOOLEAN Capture) PURE;
    STDMETHOD_(VOID, QueueRenderRegion)(THIS_ _In_reads_bytes_(Length) PVOID Data, _In_ ULONG Length) PURE;
    STDMETHOD_(VOID, QueueCaptureRegion)(THIS_ _In_reads_bytes_(Length) PVOID Data, _In_ ULONG Length) PURE;
    STDMETHOD_(VOID, SurpriseRemoval)(THIS) PURE;
    STDMETHOD_(NTSTATUS, HandleNodeProperty)(THIS_ _Inout_ PPCPROPERTY_REQUEST PropertyRequest) PURE;
    STDMETHOD_(NTSTATUS, GetPinDataRange)(THIS_ _In_ ULONG PinId, _Out_ PULONG Channels, _Out_ PULONG LowestBits,
                                          _Out_ PULONG HighestBits, _Out_ PULONG LowestRate, _Out_ PULONG HighestRate)
        PURE;
    _Must_inspect_result_ STDMETHOD_(NTSTATUS, QueryPin)(THIS_ _In_ ULONG PinId, _In_ PVOID Request,
                                                         _Out_ PULONG Result) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRate)(THIS_ _Out_ PULONG SampleRate) PURE;
    STDMETHOD_(NTSTATUS, SetSampleRate)(THIS_ _In_ ULONG SampleRate, _In_ BOOLEAN Public) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRateRange)(THIS_ _Out_ PULONG Lowest, _Out_ PULONG Highest) PURE;
    STDMETHOD_(VOID, SetPowerState)(THIS_ _In_ DEVICE_POWER_STATE PowerState) PURE;
    _Must_inspect_result_ STDMETHOD_(NTSTATUS, BuildFilterDescriptor)(THIS_ _Out_ PPCFILTER_DESCRIPTOR Descriptor) PURE;
    STDMETHOD_(VOID, FreeFilterDescriptor)(THIS_ _Inout_ PPCFILTER_DESCRIPTOR Descriptor) PURE;
    STDMETHOD_(NTSTATUS, GetSerialNumberString)(THIS_ _In_ USHORT LanguageId, _Out_writes_bytes_(Size) PVOID Buffer,
                                                _In_ ULONG Size) PURE;
    STDMETHOD_(CUsbAudioDevice*, GetUsbDevice)(THIS) PURE;
};
typedef IAdapterCommon* PADAPTERCOMMON;

DECLARE_INTERFACE_(IAdapterAsio, IUnknown) {
    STDMETHOD_(VOID, RegisterClient)(THIS_ _Inout_ AsioClientContext * Context) PURE;
    STDMETHOD_(VOID, UnregisterClient)(THIS_ _Inout_ AsioClientContext * Context) PURE;
    STDMETHOD_(NTSTATUS, Write)(THIS_ _Inout_ PIRP Irp) PURE;
    STDMETHOD_(VOID, CancelIrps)(THIS_ _In_ PFILE_OBJECT FileObject, _In_ ULONG Which) PURE;
    _Must_inspect_result_ STDMETHOD_(NTSTATUS, Start)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Stop)(THIS) PURE;
    STDMETHOD_(NTSTATUS, SetBufferSize)(THIS_ _In_ ULONG Samples) PURE;
    STDMETHOD_(NTSTATUS, SetClockSource)(THIS_ _In_ ULONG ClockSourceId, _In_ BOOLEAN Force) PURE;
    STDMETHOD_(NTSTATUS, GetUsbSpeed)(THIS_ _Out_ PULONG Speed) PURE;
    STDMETHOD_(NTSTATUS, GetXrunCount)(THIS_ _Out_ PULONG Count) PURE;
    STDMETHOD_(NTSTATUS, GetMargin)(THIS_ _Out_ PULONG Margin) PURE;
    STDMETHOD_(NTSTATUS, SetMargin)(THIS_ _In_ ULONG Margin) PURE;
    STDMETHOD_(VOID, RefreshClientState)(THIS) PURE;
};
typedef IAdapterAsio* PADAPTERASIO;

// Makes the adapter object with one reference on its IUnknown.
_Must_inspect_result_ NTSTATUS CreateAdapterCommon(_Out_ PUNKNOWN* Unknown);
