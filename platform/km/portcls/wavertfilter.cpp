// The WaveRT filter object: the pin properties Windows audio reads before it
// opens a pin (types, data flow, communication, data ranges, intersection,
// instances), node requests to the nodes' automation tables, and the
// miniport's filter properties.
#include "portwavert.h"

#include <string.h>

namespace simkm::portcls {

namespace {

constexpr ULONG kRangeAlignment = 8;

// Rounds up to the next multiple of 8 and leaves multiples alone: 92 becomes 96, and 96 stays 96.
ULONG AlignUp(ULONG value) { return (value + kRangeAlignment - 1) & ~(kRangeAlignment - 1); }

bool SameGuid(const GUID& a, const GUID& b) { return IsEqualGUIDAligned(a, b); }

// A wildcard on either side matches anything, so a client may leave a field open and so may a pin.
bool Compatible(const GUID& a, const GUID& b, const GUID& wildcard) {
    return SameGuid(a, b) || SameGuid(a, wildcard) || SameGuid(b, wildcard);
}

// Whether a client range may meet a pin range at all.
bool RangesMeet(const KSDATARANGE* client, const KSDATARANGE* pin) {
    return Compatible(client->MajorFormat, pin->MajorFormat, KSDATAFORMAT_TYPE_WILDCARD) &&
           Compatible(client->SubFormat, pin->SubFormat, KSDATAFORMAT_SUBTYPE_WILDCARD) &&
           Compatible(client->Specifier, pin->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD);
}

WaveRtFilter* FilterOf(KsObject* object) { return static_cast<WaveRtFilter*>(object); }

// Tries the pin's ranges in their order, and the first one that answers anything but
// STATUS_NO_MATCH decides. That includes errors and the overflow status of a size query.
NTSTATUS IntersectOne(WaveRtFilter* filter, ULONG pinId, const KSDATARANGE* client, PropertyCall* call) {
    const KSPIN_DESCRIPTOR& ks = filter->Pin(pinId)->KsPinDescriptor;
    for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
        const KSDATARANGE* range = ks.DataRanges[i];
        if (!RangesMeet(client, range)) continue;
        ULONG length = 0;
        NTSTATUS status = filter->Miniport()->DataRangeIntersection(pinId, const_cast<PKSDATARANGE>(client),
                                                                    const_cast<PKSDATARANGE>(range), call->valueLength,
                                                                    call->value, &length);
        // The miniport is asked first and may leave the work to the port with either of these two
        // codes.
        if (status == STATUS_NOT_IMPLEMENTED || status == STATUS_NOT_SUPPORTED)
            status = PortIntersection(client, range, call->valueLength, call->value, &length);
        if (status == STATUS_NO_MATCH) continue;
        if (length > call->valueLength && NT_SUCCESS(status)) return STATUS_INTERNAL_ERROR;  // the miniport overran
        // For a size query this carries the needed length, which may exceed valueLength as long as
        // the status is not a success.
        call->information = length;
        return status;
    }
    return STATUS_NO_MATCH;
}

// The input is a KSP_PIN, then a KSMULTIPLE_ITEM of the caller's ranges;
// each range is checked to lie inside what was sent before it is looked at.
NTSTATUS PinDataIntersection(KsObject* object, PropertyCall* call) {
    ULONG id = 0;
    const PCPIN_DESCRIPTOR* pin = PinOfCall(FilterOf(object), call, &id);
    if (!pin) return STATUS_INVALID_PARAMETER;
    // Relies on the input holding at least a KSP_PIN, the size given in kFilterProperties; a
    // shorter one would make this subtraction wrap.
    const ULONG available = call->inputLength - sizeof(KSP_PIN);
    if (available < sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_BUFFER_SIZE;
    const PUCHAR list = call->input + sizeof(KSP_PIN);
    KSMULTIPLE_ITEM header;
    memcpy(&header, list, sizeof(header));
    // The list's own Size becomes the limit for everything below, so it must first fit in what was
    // sent.
    if (header.Size < sizeof(KSMULTIPLE_ITEM) || header.Size > available) return STATUS_INVALID_BUFFER_SIZE;
    ULONG at = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < header.Count; ++i) {
        // Ranges start on 8-byte boundaries within the list. A range at offset 8 with a FormatSize
        // of 84 ends at 92, and the next is read at 96.
        at = AlignUp(at);
        // The first half keeps the subtraction from wrapping when alignment has moved the offset
        // past the end.
        if (at > header.Size || header.Size - at < sizeof(KSDATARANGE)) return STATUS_INVALID_BUFFER_SIZE;
        KSDATARANGE range;
        memcpy(&range, list + at, sizeof(range));
        // FormatSize comes from the caller and sets how much is allocated and copied, so it must
        // cover the fixed part and end within the list.
        if (range.FormatSize < sizeof(KSDATARANGE) || range.FormatSize > header.Size - at)
            return STATUS_INVALID_BUFFER_SIZE;
        // An aligned copy of exactly the range's bytes.
        auto* copy = static_cast<PKSDATARANGE>(ExAllocatePoolWithTag(NonPagedPoolNx, range.FormatSize, kPropertyTag));
        if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
        memcpy(copy, list + at, range.FormatSize);
        NTSTATUS status = IntersectOne(FilterOf(object), id, copy, call);
        ExFreePoolWithTag(copy, kPropertyTag);
        // The caller's ranges are in order of preference, so the first that gives a result or an
        // error ends the search.
        if (status != STATUS_NO_MATCH) return status;
        at += range.FormatSize;
    }
    return STATUS_NO_MATCH;
}

// Beside the pin properties every filter answers (KsFilter).
const PortProperty kFilterProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, sizeof(KSP_PIN), PinDataIntersection},
};

const KSDATARANGE_AUDIO* AudioRange(const KSDATARANGE* range) {
    // The audio fields lie behind the common range header, so the range must be long enough before
    // they may be read through the larger type.
    if (range->FormatSize < sizeof(KSDATARANGE_AUDIO) || !SameGuid(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
        return nullptr;
    return reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
}

}  // namespace

// Builds a PCM format from the highest channel count, sample size and rate that both ranges allow.
// If the client takes up to 8 channels, 24 bits and 96000 Hz and the pin up to 2, 16 and 48000,
// the result is 2 channels, 16 bits, 48000 Hz, with 4 bytes per frame and 192000 bytes per second,
// provided both minimums allow it.
NTSTATUS PortIntersection(const KSDATARANGE* client, const KSDATARANGE* pin, ULONG outputLength, PVOID result,
                          ULONG* resultLength) {
    const KSDATARANGE_AUDIO* a = AudioRange(client);
    const KSDATARANGE_AUDIO* b = AudioRange(pin);
    if (!a || !b) return STATUS_NO_MATCH;
    const bool dsound = SameGuid(client->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    // A client asking for DirectSound gets that layout whatever the pin's specifier; otherwise the
    // pin must be a WAVEFORMATEX one.
    if (!dsound && !SameGuid(pin->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) return STATUS_NO_MATCH;
    const ULONG size = dsound ? sizeof(KSDATAFORMAT_DSOUND) : sizeof(KSDATAFORMAT_WAVEFORMATEX);
    *resultLength = size;
    // A size query is answered before the limits are compared, so it can report a size for ranges
    // that then turn out not to match.
    if (outputLength == 0 || !result) return STATUS_BUFFER_OVERFLOW;
    if (outputLength < size) return STATUS_BUFFER_TOO_SMALL;
    const ULONG channels = a->MaximumChannels < b->MaximumChannels ? a->MaximumChannels : b->MaximumChannels;
    const ULONG bits =
        a->MaximumBitsPerSample < b->MaximumBitsPerSample ? a->MaximumBitsPerSample : b->MaximumBitsPerSample;
    const ULONG rate =
        a->MaximumSampleFrequency < b->MaximumSampleFrequency ? a->MaximumSampleFrequency : b->MaximumSampleFrequency;
    const ULONG lowestBits =
        a->MinimumBitsPerSample > b->MinimumBitsPerSample ? a->MinimumBitsPerSample : b->MinimumBitsPerSample;
    const ULONG lowestRate =
        a->MinimumSampleFrequency > b->MinimumSampleFrequency ? a->MinimumSampleFrequency : b->MinimumSampleFrequency;
    // The chosen maximum may lie below the other side's minimum: 16 bits against a minimum of 24
    // is no match. Sample sizes that are not whole bytes are refused too, since the frame size is
    // computed in bytes.
    if (channels == 0 || bits < lowestBits || rate < lowestRate || bits % 8 != 0) return STATUS_NO_MATCH;
    KSDATAFORMAT_DSOUND format = {};  // the larger of the two layouts
    // A data range begins with the same header as a data format, so the pin's major format and
    // sub-format carry over; size, specifier and sample size are then set for the result.
    memcpy(&format.DataFormat, pin, sizeof(KSDATAFORMAT));
    format.DataFormat.FormatSize = size;
    format.DataFormat.Specifier = client->Specifier;
    WAVEFORMATEX wave = {};
    wave.wFormatTag = WAVE_FORMAT_PCM;
    wave.nChannels = static_cast<WORD>(channels);
    wave.nSamplesPerSec = rate;
    wave.wBitsPerSample = static_cast<WORD>(bits);
    wave.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    wave.nAvgBytesPerSec = wave.nBlockAlign * rate;
    format.DataFormat.SampleSize = wave.nBlockAlign;
    PUCHAR out = reinterpret_cast<PUCHAR>(&format);
    // The wave format sits inside the buffer description in the DirectSound layout, and directly
    // behind the header in the other.
    memcpy(out + (dsound ? FIELD_OFFSET(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx) : sizeof(KSDATAFORMAT)), &wave,
           sizeof(wave));
    memcpy(result, &format, size);
    return STATUS_SUCCESS;
}

WaveRtFilter::WaveRtFilter(CPortWaveRT* port, PMINIPORTWAVERT miniport, PPCFILTER_DESCRIPTOR descriptor)
    : KsFilter(descriptor), port_(port), miniport_(miniport) {
    // This counts on the port's own reference count and not on that of an outer object it may be
    // aggregated in. The destructor must use the matching release.
    port_->NonDelegatingAddRef();
    miniport_->AddRef();
}

WaveRtFilter::~WaveRtFilter() {
    miniport_->Release();
    port_->NonDelegatingRelease();
}

ULONG WaveRtFilter::Instances(ULONG pin) { return port_->Instances(pin); }

NTSTATUS WaveRtFilter::Property(PropertyCall* call) {
    const PUNKNOWN major = PUNKNOWN(miniport_);
    // A request for a node goes only to that node's automation table; the pin and filter
    // properties below are not tried for it.
    if (call->node != PCFILTER_NODE) {
        const PCNODE_DESCRIPTOR* node = Node(call->node);
        if (!node) return STATUS_INVALID_PARAMETER;
        return DispatchAutomation(node->AutomationTable, call, major, nullptr);
    }
    NTSTATUS status = PinProperty(call);
    // STATUS_NOT_FOUND means that a stage does not know the property, and passes it on: first the
    // common pin properties, then the port's table, then the miniport's filter table. Any other
    // status is the final answer.
    if (status == STATUS_NOT_FOUND)
        status = DispatchPortProperties(kFilterProperties, sizeof(kFilterProperties) / sizeof(kFilterProperties[0]),
                                        this, call);
    if (status != STATUS_NOT_FOUND) return status;
    return DispatchAutomation(Descriptor()->AutomationTable, call, major, nullptr);
}

NTSTATUS WaveRtFilter::CreateChild(PIRP irp) { return CreateWaveRtPin(this, irp); }

}  // namespace simkm::portcls
