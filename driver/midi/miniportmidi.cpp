// The MIDI miniport as far as the adapter's start needs it: a real miniport
// object that registers with the adapter and publishes a filter without pins.
#include "midi/miniportmidi.h"

#include "adaptercommon.h"
#include "trace.h"

NTSTATUS CreateMiniportMidi(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
    UNREFERENCED_PARAMETER(ClassId);
    if (Unknown == NULL) return STATUS_INVALID_PARAMETER;
    *Unknown = NULL;
    CMiniportMidi* miniport = new (PoolType, PCCR_POOL_TAG) CMiniportMidi(OuterUnknown);
    if (miniport == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = PUNKNOWN(PMINIPORTMIDI(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

CMiniportMidi::CMiniportMidi(PUNKNOWN OuterUnknown)
    : CUnknown(OuterUnknown), m_Port(NULL), m_AdapterCommon(NULL), m_LastPowerState(PowerDeviceUnspecified) {
    RtlZeroMemory(&m_FilterDescriptor, sizeof(m_FilterDescriptor));
}

CMiniportMidi::~CMiniportMidi() {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_MIDI, "Miniport %p goes", this);
    if (m_Port != NULL) m_Port->Release();
    if (m_AdapterCommon != NULL) {
        m_AdapterCommon->SetMidiMiniport(NULL, this);
        m_AdapterCommon->Release();
    }
}

STDMETHODIMP_(NTSTATUS) CMiniportMidi::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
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

STDMETHODIMP_(NTSTATUS) CMiniportMidi::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                                            PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);
    UNREFERENCED_PARAMETER(ServiceGroup);
    if (Port == NULL || UnknownAdapter == NULL) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_AdapterCommon));
    if (!NT_SUCCESS(status)) {
        m_AdapterCommon = NULL;
        return status;
    }
    m_Port = Port;
    m_Port->AddRef();
    m_AdapterCommon->SetMidiMiniport(this, NULL);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_MIDI, "Miniport %p registered", this);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportMidi::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    if (Description == NULL) return STATUS_INVALID_PARAMETER;
    *Description = &m_FilterDescriptor;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportMidi::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                             PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                             PVOID ResultantFormat, PULONG ResultantFormatLength) {
    UNREFERENCED_PARAMETER(PinId);
    UNREFERENCED_PARAMETER(DataRange);
    UNREFERENCED_PARAMETER(MatchingDataRange);
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(ResultantFormat);
    UNREFERENCED_PARAMETER(ResultantFormatLength);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(void) CMiniportMidi::Service() {}

STDMETHODIMP_(NTSTATUS) CMiniportMidi::NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown,
                                                 POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
                                                 PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup) {
    UNREFERENCED_PARAMETER(OuterUnknown);
    UNREFERENCED_PARAMETER(PoolType);
    UNREFERENCED_PARAMETER(DataFormat);
    if (Stream != NULL) *Stream = NULL;
    if (ServiceGroup != NULL) *ServiceGroup = NULL;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "Pin %lu: no %s streams yet", Pin, Capture ? "capture" : "render");
    return STATUS_NOT_IMPLEMENTED;
}

VOID CMiniportMidi::OnPowerStateChange(DEVICE_POWER_STATE PowerState) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_MIDI, "Device power state %d", (int)PowerState);
    m_LastPowerState = PowerState;
}
