// The WaveRT miniport as far as the adapter's start needs it: it registers
// with the adapter, publishes the filter descriptor the builder makes from
// the device's entities, and withdraws its filter on a rate change. Streams,
// the format intersection and the filter's properties come with the WaveRT
// streaming; until then they answer STATUS_NOT_IMPLEMENTED.
#include "wavert/miniportwavert.h"

#include <stdunk.h>

#include "adaptercommon.h"
#include "trace.h"

namespace {

class CMiniportWaveRT : public IMiniportWaveRTPrivate, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CMiniportWaveRT(PUNKNOWN OuterUnknown)
        : CUnknown(OuterUnknown), m_Adapter(NULL), m_Port(NULL), m_PowerState(PowerDeviceUnspecified) {
        RtlZeroMemory(&m_FilterDescriptor, sizeof(m_FilterDescriptor));
    }
    ~CMiniportWaveRT() override;

    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                  ULONG OutputBufferLength, PVOID ResultantFormat,
                                                  PULONG ResultantFormatLength) override;
    // IMiniportWaveRT
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) override;
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                      BOOLEAN Capture, PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription) override;
    // IMiniportWaveRTPrivate: no stream exists, so the position operations have nothing to move.
    STDMETHODIMP_(VOID) SnapshotPosition(BOOLEAN Capture) override { UNREFERENCED_PARAMETER(Capture); }
    STDMETHODIMP_(VOID) DoNothing() override {}
    STDMETHODIMP_(VOID) OnRenderProgress(BOOLEAN Capture, ULONG Bytes, ULONG Unused) override {
        UNREFERENCED_PARAMETER(Capture);
        UNREFERENCED_PARAMETER(Bytes);
        UNREFERENCED_PARAMETER(Unused);
    }
    STDMETHODIMP_(VOID) ResetRenderPosition(ULONG Unused) override { UNREFERENCED_PARAMETER(Unused); }
    STDMETHODIMP_(VOID) OnDataMoved(BOOLEAN Capture, ULONG Bytes) override {
        UNREFERENCED_PARAMETER(Capture);
        UNREFERENCED_PARAMETER(Bytes);
    }
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT DeviceObject) override;

private:
    VOID ReleaseReferences();

    PADAPTERCOMMON m_Adapter;
    PCFILTER_DESCRIPTOR m_FilterDescriptor;
    PPORTWAVERT m_Port;
    DEVICE_POWER_STATE m_PowerState;
};

const PCPROPERTY_ITEM FilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, PropertyHandler_ComponentId},
    {&PrivateWavePropertySet, PRIVATE_WAVE_PROPERTY_SAMPLE_RATE, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET,
     PropertyHandler_PrivateWave},
};

const PCPROPERTY_ITEM VolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, PropertyHandler_Node},
};

const PCPROPERTY_ITEM MuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, PropertyHandler_Node},
};

}  // namespace

DEFINE_PCAUTOMATION_TABLE_PROP(FilterAutomationTable, FilterProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(VolumeNodeAutomationTable, VolumeProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(MuteNodeAutomationTable, MuteProperties);

NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST PropertyRequest) {
    UNREFERENCED_PARAMETER(PropertyRequest);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS PropertyHandler_PrivateWave(PPCPROPERTY_REQUEST PropertyRequest) {
    UNREFERENCED_PARAMETER(PropertyRequest);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST PropertyRequest) {
    if (PropertyRequest == NULL) return STATUS_INVALID_PARAMETER;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CreateMiniportWaveRT(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
    UNREFERENCED_PARAMETER(ClassId);
    if (Unknown == NULL) return STATUS_INVALID_PARAMETER;
    *Unknown = NULL;
    CMiniportWaveRT* miniport = new (PoolType, PCCR_POOL_TAG) CMiniportWaveRT(OuterUnknown);
    if (miniport == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = PUNKNOWN(PMINIPORTWAVERTPRIVATE(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface == NULL) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveRT) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveRTPrivate)) {
        *Interface = PVOID(PMINIPORTWAVERTPRIVATE(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

CMiniportWaveRT::~CMiniportWaveRT() {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WAVERT, "Miniport %p goes", this);
    ReleaseReferences();
}

// Withdraws the registration before the descriptor it points the adapter to goes.
VOID CMiniportWaveRT::ReleaseReferences() {
    if (m_Adapter != NULL) {
        m_Adapter->SetWaveMiniport(NULL, this);
        m_Adapter->FreeFilterDescriptor(&m_FilterDescriptor);
        m_Adapter->Release();
        m_Adapter = NULL;
    }
    if (m_Port != NULL) {
        m_Port->Release();
        m_Port = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) {
    PAGED_CODE();
    if (Port == NULL || UnknownAdapter == NULL) return STATUS_INVALID_PARAMETER;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WAVERT, "Miniport %p, resources %p", this, ResourceList);
    m_Port = Port;
    m_Port->AddRef();
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_Adapter));
    if (!NT_SUCCESS(status)) {
        m_Adapter = NULL;
        ReleaseReferences();
        return status;
    }
    m_PowerState = PowerDeviceD0;
    m_Adapter->SetWaveMiniport(this, NULL);
    status = m_Adapter->BuildFilterDescriptor(&m_FilterDescriptor);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "No filter descriptor %!STATUS!", status);
        ReleaseReferences();
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    if (Description == NULL) return STATUS_INVALID_PARAMETER;
    *Description = &m_FilterDescriptor;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                               PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                               PVOID ResultantFormat, PULONG ResultantFormatLength) {
    UNREFERENCED_PARAMETER(DataRange);
    UNREFERENCED_PARAMETER(MatchingDataRange);
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(ResultantFormat);
    UNREFERENCED_PARAMETER(ResultantFormatLength);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "Pin %lu: no format intersection yet", PinId);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream,
                                                   ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat) {
    UNREFERENCED_PARAMETER(PortStream);
    UNREFERENCED_PARAMETER(DataFormat);
    if (Stream != NULL) *Stream = NULL;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "Pin %lu: no %s streams yet", Pin, Capture ? "capture" : "render");
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription) {
    PAGED_CODE();
    if (DeviceDescription == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "No device description to fill");
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(DeviceDescription, sizeof(*DeviceDescription));
    DeviceDescription->Master = TRUE;
    DeviceDescription->ScatterGather = TRUE;
    DeviceDescription->Dma32BitAddresses = TRUE;
    DeviceDescription->InterfaceType = PCIBus;
    DeviceDescription->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();
    if (m_Port == NULL) return STATUS_UNSUCCESSFUL;
    PUNREGISTERSUBDEVICE unregister = NULL;
    NTSTATUS status = m_Port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister));
    if (NT_SUCCESS(status)) {
        status = unregister->UnregisterSubdevice(DeviceObject, m_Port);
        unregister->Release();
    }
    if (NT_SUCCESS(status)) {
        m_Port->Release();
        m_Port = NULL;
    }
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_WAVERT,
                "Filter unregistered %!STATUS!", status);
    return status;
}
