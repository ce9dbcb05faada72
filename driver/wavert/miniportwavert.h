// The WaveRT miniport behind an audio function's one filter ("wave_<rate>"):
// its private interface, which the adapter calls back, the filter's
// automation tables that the descriptor builder references, and the creator
// that the subdevice installation hands to the port.
#pragma once

#include <portcls.h>
#include <stdunk.h>

DEFINE_GUID(IID_IMiniportWaveRTPrivate, 0xF2E61624, 0x4E25, 0x46C5, 0xB5, 0xB9, 0x98, 0xF0, 0xEB, 0x40, 0xDB, 0x9C);
DEFINE_GUID(IID_IPinQuery, 0xB532678C, 0xBE50, 0x472D, 0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59, 0x49, 0x89);

// IMiniportWaveRT with the operations the adapter's streaming engine and its
// rate change call.
DECLARE_INTERFACE_(IMiniportWaveRTPrivate, IMiniportWaveRT) {
    STDMETHOD_(VOID, SnapshotPosition)(THIS_ BOOLEAN Capture) PURE;
    STDMETHOD_(VOID, DoNothing)(THIS) PURE;
    STDMETHOD_(VOID, OnRenderProgress)(THIS_ BOOLEAN Capture, ULONG Bytes, ULONG Unused) PURE;
    STDMETHOD_(VOID, ResetRenderPosition)(THIS_ ULONG Unused) PURE;
    STDMETHOD_(VOID, OnDataMoved)(THIS_ BOOLEAN Capture, ULONG Bytes) PURE;
    // Withdraws the filter from the port; the miniport then lets its port go.
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)(THIS_ PDEVICE_OBJECT DeviceObject) PURE;
};
typedef IMiniportWaveRTPrivate* PMINIPORTWAVERTPRIVATE;

DECLARE_INTERFACE_(IPinQuery, IUnknown) {
    STDMETHOD_(NTSTATUS, QueryPin)(THIS_ ULONG PinId, PVOID Request, PULONG Result) PURE;
};
typedef IPinQuery* PPINQUERY;

// The filter's property set of the sample rate.
DEFINE_GUID(PrivateWavePropertySet, 0xDF63878C, 0xCBB4, 0x47E1, 0x94, 0xE6, 0x9B, 0xF5, 0x5F, 0x7B, 0xD0, 0xF7);
#define PRIVATE_WAVE_PROPERTY_SAMPLE_RATE 5

extern const PCAUTOMATION_TABLE FilterAutomationTable;
extern const PCAUTOMATION_TABLE VolumeNodeAutomationTable;
extern const PCAUTOMATION_TABLE MuteNodeAutomationTable;

// The private property's value: the current rate, the device's lowest and
// highest rate, and a flag that is always 0.
typedef struct {
    ULONG CurrentRate;
    ULONG LowestRate;
    ULONG HighestRate;
    ULONG Flags;
} PRIVATE_WAVE_SAMPLE_RATE;
static_assert(sizeof(PRIVATE_WAVE_SAMPLE_RATE) == 16, "the private rate property's value is 16 bytes");

_IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
    PropertyHandler_ComponentId(_In_ PPCPROPERTY_REQUEST PropertyRequest);
_IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
    PropertyHandler_PrivateWave(_In_ PPCPROPERTY_REQUEST PropertyRequest);
_IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
    PropertyHandler_Node(_In_ PPCPROPERTY_REQUEST PropertyRequest);

NTSTATUS CreateMiniportWaveRT(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

class CMiniportWaveRTStream;
interface IAdapterCommon;

// The miniport object. Its streams are not counted references: a stream
// clears its own slot when it goes (StreamGone), and the engine reaches a
// stream through the private operations only while that direction's WaveRT
// path is active, which ends before the stream can go.
class CMiniportWaveRT : public IMiniportWaveRTPrivate, public IPowerNotify, public IPinQuery, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CMiniportWaveRT(PUNKNOWN OuterUnknown);
    ~CMiniportWaveRT() override;

    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(_Out_ PPCFILTER_DESCRIPTOR* Description) override;
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(_In_ ULONG PinId, _In_ PKSDATARANGE DataRange,
                                                  _In_ PKSDATARANGE MatchingDataRange, _In_ ULONG OutputBufferLength,
                                                  _Out_opt_ PVOID ResultantFormat,
                                                  _Out_ PULONG ResultantFormatLength) override;
    // IMiniportWaveRT
    STDMETHODIMP_(NTSTATUS) Init(_In_ PUNKNOWN UnknownAdapter, _In_opt_ PRESOURCELIST ResourceList,
                                 _In_ PPORTWAVERT Port) override;
    STDMETHODIMP_(NTSTATUS) NewStream(_Out_ PMINIPORTWAVERTSTREAM* Stream, _In_ PPORTWAVERTSTREAM PortStream,
                                      _In_ ULONG Pin, _In_ BOOLEAN Capture, _In_ PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(_Out_ PDEVICE_DESCRIPTION DeviceDescription) override;
    // IMiniportWaveRTPrivate
    STDMETHODIMP_(VOID) SnapshotPosition(_In_ BOOLEAN Capture) override;
    STDMETHODIMP_(VOID) DoNothing() override {}
    STDMETHODIMP_(VOID) OnRenderProgress(_In_ BOOLEAN Capture, _In_ ULONG Bytes, _In_ ULONG Unused) override;
    STDMETHODIMP_(VOID) ResetRenderPosition(_In_ ULONG Unused) override;
    STDMETHODIMP_(VOID) OnDataMoved(_In_ BOOLEAN Capture, _In_ ULONG Bytes) override;
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(_In_ PDEVICE_OBJECT DeviceObject) override;
    // IPowerNotify
    STDMETHODIMP_(void) PowerChangeNotify(_In_ POWER_STATE PowerState) override;
    // IPinQuery
    STDMETHODIMP_(NTSTATUS) QueryPin(_In_ ULONG PinId, _In_opt_ PVOID Request, _Out_ PULONG Result) override;

    // For the streams and the property handlers.
    IAdapterCommon* GetAdapter() const { return m_Adapter; }
    _IRQL_requires_max_(PASSIVE_LEVEL) VOID StreamGone(_In_ BOOLEAN Capture, _In_ CMiniportWaveRTStream* Stream);

private:
    _IRQL_requires_max_(PASSIVE_LEVEL) VOID ReleaseReferences();
    _IRQL_requires_max_(DISPATCH_LEVEL) CMiniportWaveRTStream* StreamOf(_In_ BOOLEAN Capture) const;

    IAdapterCommon* m_Adapter;
    PCFILTER_DESCRIPTOR m_FilterDescriptor;
    PPORTWAVERT m_Port;
    CMiniportWaveRTStream* volatile m_CaptureStream;
    CMiniportWaveRTStream* volatile m_RenderStream;
    DEVICE_POWER_STATE m_PowerState;
};
