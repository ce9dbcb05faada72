// The WaveRT miniport: it registers with the adapter, publishes the filter
// descriptor the builder makes from the device's entities, answers format
// intersection at the current rate, opens one stream per direction, answers
// the filter's properties, passes power changes to the adapter, gives the
// engine its private operations, and withdraws its filter on a rate change.
#include "wavert/miniportwavert.h"

#include <stdunk.h>

#include "adaptercommon.h"
#include "wavert/kspropertyhelpers.h"
#include "wavert/miniportwavertstream.h"
#include "trace.h"

namespace {

// The flags name the verbs an item accepts. The sample-rate item leaves out basic support because
// PropertyHandler_PrivateWave has no branch for it and would answer STATUS_INVALID_DEVICE_REQUEST.
const PCPROPERTY_ITEM FilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     PropertyHandler_ComponentId},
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

// The macro takes the item count from the array itself, so an entry added to a property array
// above is counted without a further edit.
DEFINE_PCAUTOMATION_TABLE_PROP(FilterAutomationTable, FilterProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(VolumeNodeAutomationTable, VolumeProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(MuteNodeAutomationTable, MuteProperties);

namespace {

// 104 bytes: 64 of KSDATAFORMAT followed by 40 of WAVEFORMATEXTENSIBLE. DataRangeIntersection
// reports this to a size query and demands it of a real buffer.
const ULONG IntersectionResultSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);

// The component ID's GUIDs.
const GUID ComponentProduct = {0x7629560D, 0xD659, 0x42DD, {0x8E, 0x44, 0x89, 0xE9, 0xCF, 0xF7, 0x3D, 0x5A}};
const GUID ComponentName = {0x891E5FAB, 0xEF1E, 0x4FE4, {0xA5, 0x22, 0x84, 0x11, 0x22, 0x50, 0x93, 0x73}};

ULONG Smaller(ULONG A, ULONG B) { return A < B ? A : B; }
ULONG Larger(ULONG A, ULONG B) { return A > B ? A : B; }

// The miniport a property request is addressed to: the port passes the
// miniport's IMiniportWaveRT as the major target.
CMiniportWaveRT* MiniportOf(const PCPROPERTY_REQUEST* PropertyRequest) {
    if (PropertyRequest == NULL || PropertyRequest->MajorTarget == NULL) return NULL;
    // The target must first become the interface that NonDelegatingQueryInterface hands out, and
    // only then the class, so that static_cast can make any pointer adjustment the base needs.
    return static_cast<CMiniportWaveRT*>(reinterpret_cast<IMiniportWaveRTPrivate*>(PropertyRequest->MajorTarget));
}

// Builds the whole answer from the pin's range and the agreed values. For 2 channels of 16 bits at
// 48000 Hz, nBlockAlign is 16 * 2 / 8 = 4 and nAvgBytesPerSec is 4 * 48000 = 192000. Bits must be
// a multiple of 8, which DataRangeIntersection checks before it calls.
VOID FillWaveFormat(KSDATAFORMAT_WAVEFORMATEXTENSIBLE* Result, const KSDATARANGE* Matching, ULONG Channels, ULONG Bits,
                    ULONG Rate) {
    RtlZeroMemory(Result, sizeof(*Result));
    // KSDATARANGE and KSDATAFORMAT share one layout, so this brings over the major format,
    // subformat and specifier. The range's FormatSize and SampleSize come along too and must be
    // overwritten afterwards.
    RtlCopyMemory(&Result->DataFormat, Matching, sizeof(KSDATAFORMAT));
    Result->DataFormat.FormatSize = sizeof(*Result);
    WAVEFORMATEXTENSIBLE* wave = &Result->WaveFormatExt;
    wave->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave->Format.nChannels = (WORD)Channels;
    wave->Format.nSamplesPerSec = Rate;
    wave->Format.wBitsPerSample = (WORD)Bits;
    wave->Format.nBlockAlign = (WORD)(Bits * Channels / 8);
    wave->Format.nAvgBytesPerSec = wave->Format.nBlockAlign * Rate;
    // Counts only the bytes after WAVEFORMATEX: 40 - 18 = 22.
    wave->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave->Samples.wValidBitsPerSample = (WORD)Bits;
    wave->dwChannelMask = Channels == 2 ? KSAUDIO_SPEAKER_STEREO : 0;
    wave->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    Result->DataFormat.SampleSize = wave->Format.nBlockAlign;
}

}  // namespace

// Both references start NULL so that the destructor works on an object whose Init never ran or
// failed early. The descriptor is zeroed because ReleaseReferences passes it to
// FreeFilterDescriptor even when BuildFilterDescriptor has failed.
CMiniportWaveRT::CMiniportWaveRT(PUNKNOWN OuterUnknown)
    : CUnknown(OuterUnknown),
      m_Adapter(NULL),
      m_Port(NULL),
      m_CaptureStream(NULL),
      m_RenderStream(NULL),
      m_PowerState(PowerDeviceUnspecified) {
    RtlZeroMemory(&m_FilterDescriptor, sizeof(m_FilterDescriptor));
}

// CUnknown starts its count at zero, so the AddRef here gives the caller the one reference it must
// release. If the allocation fails, *Unknown is already NULL.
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

// The four miniport IDs share one pointer, the IMiniportWaveRTPrivate base, which MiniportOf
// relies on when it casts back. The power and pin interfaces are other bases, so each needs its
// own cast before it becomes a PVOID.
STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface == NULL) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveRT) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveRTPrivate)) {
        *Interface = PVOID(PMINIPORTWAVERTPRIVATE(this));
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IPowerNotify)) {
        *Interface = PVOID(PPOWERNOTIFY(this));
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IPinQuery)) {
        *Interface = PVOID(PPINQUERY(this));
    } else {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

CMiniportWaveRT::~CMiniportWaveRT() {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WAVERT, "Miniport %p goes", this);
    ReleaseReferences();
}

// Withdraws the registration before the descriptor it points the adapter
// to goes; each reference is used only while it is held.
VOID CMiniportWaveRT::ReleaseReferences() {
    // Init registers with (this, NULL); the withdrawal passes NULL and names itself as the one
    // that leaves. Clearing the pointers lets the destructor call this again after a failed Init.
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

#pragma code_seg("PAGE")

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) {
    PAGED_CODE();
    if (Port == NULL || UnknownAdapter == NULL) return STATUS_INVALID_PARAMETER;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WAVERT, "Miniport %p, resources %p", this, ResourceList);
    m_Port = Port;
    m_Port->AddRef();
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_Adapter));
    if (!NT_SUCCESS(status)) {
        // A failed query leaves nothing to release, and ReleaseReferences would call through any
        // non-NULL value left here.
        m_Adapter = NULL;
        ReleaseReferences();
        return status;
    }
    m_CaptureStream = NULL;
    m_RenderStream = NULL;
    // The device is taken to be on already, so a first PowerChangeNotify for D0 is not passed on.
    m_PowerState = PowerDeviceD0;
    m_Adapter->SetWaveMiniport(this, NULL);
    status = m_Adapter->BuildFilterDescriptor(&m_FilterDescriptor);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "No filter descriptor %!STATUS!", status);
        ReleaseReferences();
    }
    return status;
}

// The pointer leads into this object and is not a copy: it is good only until ReleaseReferences
// frees the descriptor.
STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    PAGED_CODE();
    if (Description == NULL) return STATUS_INVALID_PARAMETER;
    *Description = &m_FilterDescriptor;
    return STATUS_SUCCESS;
}

// Both ranges come from the port: the client's as the caller sent it (its
// size checked against the request by the port), the pin's from the
// descriptor. The audio fields are read only from a range that holds them.
STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                               PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                               PVOID ResultantFormat, PULONG ResultantFormatLength) {
    PAGED_CODE();
    if (DataRange == NULL || MatchingDataRange == NULL || ResultantFormatLength == NULL)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) return STATUS_NOT_SUPPORTED;
    if (OutputBufferLength == 0 || ResultantFormat == NULL) {
        *ResultantFormatLength = IntersectionResultSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < IntersectionResultSize) return STATUS_BUFFER_TOO_SMALL;
    if (DataRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        MatchingDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return STATUS_NO_MATCH;
    }
    const KSDATARANGE_AUDIO* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(DataRange);
    const KSDATARANGE_AUDIO* pin = reinterpret_cast<const KSDATARANGE_AUDIO*>(MatchingDataRange);
    if (client->MaximumChannels < 2) return STATUS_NO_MATCH;

    // Intersects by taking the larger minimum and the smaller maximum. A client range of 8000 to
    // 192000 Hz against a pin's 44100 to 96000 gives 44100 to 96000, and a client maximum of
    // 0xFFFFFFFF channels against 2 gives 2.
    ULONG channels = Smaller(client->MaximumChannels, pin->MaximumChannels);
    ULONG lowestBits = Larger(client->MinimumBitsPerSample, pin->MinimumBitsPerSample);
    ULONG highestBits = Smaller(client->MaximumBitsPerSample, pin->MaximumBitsPerSample);
    ULONG lowestRate = Larger(client->MinimumSampleFrequency, pin->MinimumSampleFrequency);
    ULONG highestRate = Smaller(client->MaximumSampleFrequency, pin->MaximumSampleFrequency);
    // The channel count and the four limits go in by address, so the checks and the answer below
    // use whatever the adapter leaves in them.
    NTSTATUS status =
        m_Adapter->GetPinDataRange(PinId, &channels, &lowestBits, &highestBits, &lowestRate, &highestRate);
    // The ranges may not meet: a client minimum of 24 bits against a pin maximum of 16 is no
    // match. A depth such as 20 bits is refused because FillWaveFormat works in whole bytes.
    if (!NT_SUCCESS(status) || highestRate < lowestRate || highestBits < lowestBits || highestBits % 8 != 0) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_WAVERT, "Pin %lu: no match for %lu channels %!STATUS!", PinId,
                    client->MaximumChannels, status);
        return STATUS_NO_MATCH;
    }
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result;
    // The highest depth and rate left are chosen. Building the result locally means that a failed
    // request leaves the caller's buffer untouched.
    FillWaveFormat(&result, MatchingDataRange, channels, highestBits, highestRate);
    RtlCopyMemory(ResultantFormat, &result, sizeof(result));
    *ResultantFormatLength = IntersectionResultSize;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream,
                                                   ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat) {
    PAGED_CODE();
    if (Stream == NULL || PortStream == NULL || m_Adapter == NULL) return STATUS_INVALID_PARAMETER;
    *Stream = NULL;
    if (StreamOf(Capture) != NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "Pin %lu: a %s stream is open already", Pin,
                    Capture ? "capture" : "render");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Non-paged, because the position methods at the end of this file reach the stream from code
    // outside the PAGE section.
    CMiniportWaveRTStream* stream = new (NonPagedPoolNx, WAVERT_STREAM_POOL_TAG) CMiniportWaveRTStream(NULL);
    if (stream == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The count starts at zero. Taking the reference before Init keeps an AddRef and Release pair
    // during Init from deleting the stream, and gives the failure path a count to release.
    stream->AddRef();
    NTSTATUS status = stream->Init(this, PortStream, Pin, Capture, DataFormat);
    if (!NT_SUCCESS(status)) {
        stream->Release();
        return status;
    }
    // Published only after Init has succeeded, so StreamOf cannot hand out a half-built stream.
    // The slot takes no reference of its own: the one taken above goes to the caller with *Stream,
    // and StreamGone empties the slot.
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(Capture ? &m_CaptureStream : &m_RenderStream), stream);
    *Stream = PMINIPORTWAVERTSTREAM(PMINIPORTWAVERTSTREAMNOTIFICATION(stream));
    return STATUS_SUCCESS;
}

// Only the stream that holds the slot clears it.
VOID CMiniportWaveRT::StreamGone(BOOLEAN Capture, CMiniportWaveRTStream* Stream) {
    PAGED_CODE();
    // Compare and clear are one atomic step, so a late call for an old stream finds a different
    // pointer and leaves a newer one in place.
    InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(Capture ? &m_CaptureStream : &m_RenderStream),
                                      NULL, Stream);
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription) {
    PAGED_CODE();
    if (DeviceDescription == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "No device description to fill");
        return STATUS_SUCCESS;
    }
    // Zeroing also leaves Dma64BitAddresses FALSE, so the description claims a bus master with
    // scatter/gather that reaches only the first 4 GB.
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
    // Only success gives up the port, and a later call then ends at the NULL check above. After a
    // failure the port is kept, so the call can be repeated. The adapter reference stays until the
    // destructor in either case.
    if (NT_SUCCESS(status)) {
        m_Port->Release();
        m_Port = NULL;
    }
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_WAVERT,
                "Filter unregistered %!STATUS!", status);
    return status;
}

STDMETHODIMP_(void) CMiniportWaveRT::PowerChangeNotify(POWER_STATE PowerState) {
    PAGED_CODE();
    const DEVICE_POWER_STATE state = PowerState.DeviceState;
    if (state == m_PowerState) return;
    // D0 to D3 are the values 1 to 4. PowerDeviceUnspecified (0) and PowerDeviceMaximum (5) leave
    // the stored state alone and never reach the adapter.
    if (state < PowerDeviceD0 || state > PowerDeviceD3) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "Power state %d ignored", state);
        return;
    }
    if (m_Adapter != NULL) m_Adapter->SetPowerState(state);
    m_PowerState = state;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::QueryPin(ULONG PinId, PVOID Request, PULONG Result) {
    PAGED_CODE();
    if (m_Adapter == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    return m_Adapter->QueryPin(PinId, Request, Result);
}

STDMETHODIMP_(VOID) CMiniportWaveRT::ResetRenderPosition(ULONG Unused) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WAVERT, "Render position reset (%lu)", Unused);
    CMiniportWaveRTStream* stream = StreamOf(FALSE);
    if (stream != NULL) stream->ResetPosition();
}

NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST PropertyRequest) {
    PAGED_CODE();
    if (PropertyRequest == NULL || PropertyRequest->PropertyItem == NULL) return STATUS_INVALID_PARAMETER;
    if (PropertyRequest->PropertyItem->Id != KSPROPERTY_GENERAL_COMPONENTID) return STATUS_INVALID_DEVICE_REQUEST;
    // Must come before the size check: basic support answers 4 or 40 bytes, and a buffer of either
    // size would fail the exact match with the 72 bytes of KSCOMPONENTID.
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return PropertyBasicSupportGet(PropertyRequest);
    NTSTATUS status = ValidatePropertySizes(PropertyRequest, sizeof(KSCOMPONENTID), 0);
    if (status < 0) return STATUS_INVALID_PARAMETER;
    if (!(PropertyRequest->Verb & KSPROPERTY_TYPE_GET)) return status;
    KSCOMPONENTID id;
    RtlZeroMemory(&id, sizeof(id));
    INIT_MMREG_MID(&id.Manufacturer, MM_MICROSOFT);
    id.Product = ComponentProduct;
    id.Component = GUID_NULL;
    id.Name = ComponentName;
    id.Version = 1;
    id.Revision = 0;
    RtlCopyMemory(PropertyRequest->Value, &id, sizeof(id));
    PropertyRequest->ValueSize = sizeof(id);
    return STATUS_SUCCESS;
}

// A GET answers 16 bytes, whatever the caller's buffer: the rest of it is
// not reported.
NTSTATUS PropertyHandler_PrivateWave(PPCPROPERTY_REQUEST PropertyRequest) {
    PAGED_CODE();
    CMiniportWaveRT* miniport = MiniportOf(PropertyRequest);
    if (miniport == NULL || PropertyRequest->PropertyItem == NULL) return STATUS_INVALID_PARAMETER;
    if (PropertyRequest->PropertyItem->Id != PRIVATE_WAVE_PROPERTY_SAMPLE_RATE) return STATUS_INVALID_DEVICE_REQUEST;
    IAdapterCommon* adapter = miniport->GetAdapter();
    if (adapter == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    // This stays the answer for a request with neither verb, and for a SET whose instance data is
    // absent or shorter than four bytes.
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_GET) {
        if (PropertyRequest->Value == NULL || PropertyRequest->ValueSize < sizeof(PRIVATE_WAVE_SAMPLE_RATE)) {
            return STATUS_INVALID_PARAMETER;
        }
        PRIVATE_WAVE_SAMPLE_RATE value;
        RtlZeroMemory(&value, sizeof(value));
        status = adapter->GetSampleRate(&value.CurrentRate);
        // A failure of either call returns before the copy, so the caller gets all three rates or
        // none.
        if (NT_SUCCESS(status)) status = adapter->GetSampleRateRange(&value.LowestRate, &value.HighestRate);
        if (!NT_SUCCESS(status)) return status;
        RtlCopyMemory(PropertyRequest->Value, &value, sizeof(value));
        PropertyRequest->ValueSize = sizeof(value);
    }
    // The new rate is read from the instance data and not from the value buffer. The adapter
    // decides on it, and its status is returned as it is.
    if ((PropertyRequest->Verb & KSPROPERTY_TYPE_SET) && PropertyRequest->Instance != NULL &&
        PropertyRequest->InstanceSize >= sizeof(ULONG)) {
        ULONG rate = 0;
        RtlCopyMemory(&rate, PropertyRequest->Instance, sizeof(rate));
        status = adapter->SetSampleRate(rate, FALSE);
    }
    return status;
}

NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST PropertyRequest) {
    PAGED_CODE();
    CMiniportWaveRT* miniport = MiniportOf(PropertyRequest);
    // A non-NULL result from MiniportOf also proves PropertyRequest non-NULL, which the trace
    // below needs in order to read Node.
    if (miniport == NULL || miniport->GetAdapter() == NULL) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = miniport->GetAdapter()->HandleNodeProperty(PropertyRequest);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_WAVERT, "Node %lu request failed %!STATUS!", PropertyRequest->Node,
                    status);
    }
    return status;
}

#pragma code_seg()

// Reads the slot with acquire order, pairing with the exchange in NewStream, so whoever sees the
// pointer also sees what Init wrote to the stream. Callers keep the result in a local and test
// that, since a second read could return NULL after StreamGone.
CMiniportWaveRTStream* CMiniportWaveRT::StreamOf(BOOLEAN Capture) const {
    return static_cast<CMiniportWaveRTStream*>(
        ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(Capture ? &m_CaptureStream : &m_RenderStream)));
}

STDMETHODIMP_(VOID) CMiniportWaveRT::SnapshotPosition(BOOLEAN Capture) {
    CMiniportWaveRTStream* stream = StreamOf(Capture);
    if (stream == NULL) return;
    KSAUDIO_POSITION position;
    stream->GetPosition(&position);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_WAVERT, "%s position %llu", Capture ? "Capture" : "Render",
                position.PlayOffset);
}

// Serves both directions despite its name: Capture picks the slot and is passed on to
// AdvancePosition as well. Progress reported with no stream open is dropped.
STDMETHODIMP_(VOID) CMiniportWaveRT::OnRenderProgress(BOOLEAN Capture, ULONG Bytes, ULONG Unused) {
    UNREFERENCED_PARAMETER(Unused);
    CMiniportWaveRTStream* stream = StreamOf(Capture);
    if (stream != NULL) stream->AdvancePosition(Capture, Bytes);
}

// Only the byte count reaches the stream; the direction is used up in choosing it.
STDMETHODIMP_(VOID) CMiniportWaveRT::OnDataMoved(BOOLEAN Capture, ULONG Bytes) {
    CMiniportWaveRTStream* stream = StreamOf(Capture);
    if (stream != NULL) stream->QueueBufferRegion(Bytes);
}
