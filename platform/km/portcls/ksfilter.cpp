/*
 * Reads pins and nodes out of a miniport's filter descriptor, answers the pin properties from
 * them, and checks the request that opens a pin. A property call enters through PinProperty, which
 * matches it against a table whose handlers find their pin with PinOfCall. A pin create takes
 * another path: CaptureConnect copies the connection out of the file name, CheckPinCreate
 * validates that copy and finds the pin, and CheckFormatInRanges compares the format with the
 * pin's ranges. CaptureConnect has to come first, because its minimum size is what the later
 * length arithmetic relies on.
 */
#include "ksfilter.h"

#include <string.h>

#include <string_view>

namespace simkm::portcls {

namespace {

constexpr ULONG kRangeAlignment = 8;
constexpr size_t kPinNameChars = 38;  // KSSTRING_Pin

// Rounds up to the next multiple of 8 by adding 7 and clearing the low three bits: 92 becomes 96,
// and 96 stays 96. This works only while the alignment is a power of two.
ULONG AlignUp(ULONG value) { return (value + kRangeAlignment - 1) & ~(kRangeAlignment - 1); }

bool SameGuid(const GUID& a, const GUID& b) { return IsEqualGUIDAligned(a, b); }

// The cast is unchecked. It holds because PinProperty passes its own filter as the object for this
// table.
KsFilter* FilterOf(KsObject* object) { return static_cast<KsFilter*>(object); }

NTSTATUS PinTypes(KsObject* object, PropertyCall* call) { return call->Answer<ULONG>(FilterOf(object)->PinCount()); }

NTSTATUS PinDataFlow(KsObject* object, PropertyCall* call) {
    ULONG id = 0;
    const PCPIN_DESCRIPTOR* pin = PinOfCall(FilterOf(object), call, &id);
    if (!pin) return STATUS_INVALID_PARAMETER;
    return call->Answer<KSPIN_DATAFLOW>(pin->KsPinDescriptor.DataFlow);
}

NTSTATUS PinCommunication(KsObject* object, PropertyCall* call) {
    ULONG id = 0;
    const PCPIN_DESCRIPTOR* pin = PinOfCall(FilterOf(object), call, &id);
    if (!pin) return STATUS_INVALID_PARAMETER;
    return call->Answer<KSPIN_COMMUNICATION>(pin->KsPinDescriptor.Communication);
}

NTSTATUS PinInstances(KsObject* object, PropertyCall* call) {
    ULONG id = 0;
    const PCPIN_DESCRIPTOR* pin = PinOfCall(FilterOf(object), call, &id);
    if (!pin) return STATUS_INVALID_PARAMETER;
    // The possible count comes from the descriptor's per-filter maximum, while the current count
    // comes from the port through the virtual Instances.
    KSPIN_CINSTANCES instances = {pin->MaxFilterInstanceCount, FilterOf(object)->Instances(id)};
    return call->Answer(instances);
}

// A KSMULTIPLE_ITEM of the pin's ranges, each starting on 8 bytes.
NTSTATUS PinDataRanges(KsObject* object, PropertyCall* call) {
    ULONG id = 0;
    const PCPIN_DESCRIPTOR* pin = PinOfCall(FilterOf(object), call, &id);
    if (!pin) return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    ULONG size = sizeof(KSMULTIPLE_ITEM);
    // Each range's start is aligned but the end of the last is not padded. With the 8-byte header
    // and ranges of 84 and 64 bytes, size goes 8, 92, then 96 + 64 = 160.
    for (ULONG i = 0; i < ks.DataRangesCount; ++i) size = AlignUp(size) + ks.DataRanges[i]->FormatSize;
    call->information = size;
    // An empty buffer is a size query: the warning status goes back with the needed size already
    // in information.
    if (call->valueLength == 0) return STATUS_BUFFER_OVERFLOW;
    KSMULTIPLE_ITEM header = {size, ks.DataRangesCount};
    // A buffer of exactly the header's size gets the total size and the count, enough for a client
    // to allocate and ask again. A pin without ranges is also answered here.
    if (call->valueLength == sizeof(KSMULTIPLE_ITEM)) {
        memcpy(call->value, &header, sizeof(header));
        call->information = sizeof(header);
        return STATUS_SUCCESS;
    }
    if (call->valueLength < size) return STATUS_BUFFER_TOO_SMALL;
    // The value buffer arrives uninitialised, so the gaps that alignment leaves between ranges
    // must be cleared before the block is copied to the client.
    memset(call->value, 0, size);
    memcpy(call->value, &header, sizeof(header));
    ULONG at = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
        // This loop must align exactly as the sizing loop does, or the last copy would run past
        // the size checked above.
        at = AlignUp(at);
        memcpy(call->value + at, ks.DataRanges[i], ks.DataRanges[i]->FormatSize);
        at += ks.DataRanges[i]->FormatSize;
    }
    return STATUS_SUCCESS;
}

const PortProperty kPinProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, sizeof(KSPROPERTY), PinTypes},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, sizeof(KSP_PIN), PinDataFlow},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, KSPROPERTY_TYPE_GET, sizeof(KSP_PIN), PinCommunication},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET, sizeof(KSP_PIN), PinInstances},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, sizeof(KSP_PIN), PinDataRanges},
};

}  // namespace

const PCPIN_DESCRIPTOR* KsFilter::Pin(ULONG id) const {
    // An entry size smaller than the structure is refused, since reading such an entry would run
    // into the next one. A larger size is accepted.
    if (!descriptor_->Pins || descriptor_->PinSize < sizeof(PCPIN_DESCRIPTOR) || id >= descriptor_->PinCount)
        return nullptr;
    // Steps by the descriptor's PinSize rather than by array index, because a miniport's entries
    // may be longer than PCPIN_DESCRIPTOR.
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(descriptor_->Pins) +
                                                     static_cast<size_t>(id) * descriptor_->PinSize);
}

const PCNODE_DESCRIPTOR* KsFilter::Node(ULONG id) const {
    if (!descriptor_->Nodes || descriptor_->NodeSize < sizeof(PCNODE_DESCRIPTOR) || id >= descriptor_->NodeCount)
        return nullptr;
    return reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(descriptor_->Nodes) +
                                                      static_cast<size_t>(id) * descriptor_->NodeSize);
}

NTSTATUS KsFilter::PinProperty(PropertyCall* call) {
    return DispatchPortProperties(kPinProperties, sizeof(kPinProperties) / sizeof(kPinProperties[0]), this, call);
}

// The id is written even when the filter has no such pin. It stays untouched only when the input
// does not yield a KSP_PIN.
const PCPIN_DESCRIPTOR* PinOfCall(KsFilter* filter, const PropertyCall* call, ULONG* pinId) {
    const KSP_PIN* request = call->InputAs<KSP_PIN>();
    if (!request) return nullptr;
    *pinId = request->PinId;
    return filter->Pin(request->PinId);
}

// On success the caller owns the pool block and must free it with kPropertyTag. On a failure there
// is nothing to free.
NTSTATUS CaptureConnect(PFILE_OBJECT file, PUCHAR* connect, ULONG* length) {
    const UNICODE_STRING& name = file->FileName;
    const WCHAR* chars = name.Buffer;
    size_t count = name.Length / sizeof(WCHAR);
    if (chars && count && chars[0] == u'\\') {
        ++chars;
        --count;
    }
    const std::u16string_view pinName(KSSTRING_Pin);
    // Requiring more than 38 characters guarantees that the separator at index 38 can be read.
    if (!chars || count <= kPinNameChars || std::u16string_view(chars, kPinNameChars) != pinName ||
        chars[kPinNameChars] != u'\\')
        return STATUS_OBJECT_NAME_INVALID;
    const PUCHAR bytes = reinterpret_cast<PUCHAR>(const_cast<WCHAR*>(chars + kPinNameChars + 1));
    // Counted in bytes from the start of the buffer, so an optional leading backslash is included:
    // with one, 2 + 76 + 2 = 80 bytes come off name.Length.
    const ULONG size = name.Length - static_cast<ULONG>(bytes - reinterpret_cast<PUCHAR>(name.Buffer));
    if (size < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return STATUS_INVALID_BUFFER_SIZE;
    *connect = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kPropertyTag));
    if (!*connect) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(*connect, bytes, size);
    *length = size;
    return STATUS_SUCCESS;
}

// A null pin is accepted as input and refused here, so a caller can pass the result of a failed
// lookup straight on.
NTSTATUS CheckConnect(const KSPIN_CONNECT* connect, const PCPIN_DESCRIPTOR* pin) {
    if (!pin) return STATUS_INVALID_PARAMETER;
    const KSPIN_COMMUNICATION communication = pin->KsPinDescriptor.Communication;
    if (communication != KSPIN_COMMUNICATION_SINK && communication != KSPIN_COMMUNICATION_BOTH)
        return STATUS_INVALID_DEVICE_REQUEST;  // a bridge pin has no instances
    if (!SameGuid(connect->Interface.Set, KSINTERFACESETID_Standard) ||
        (connect->Interface.Id != KSINTERFACE_STANDARD_STREAMING &&
         connect->Interface.Id != KSINTERFACE_STANDARD_LOOPED_STREAMING))
        return STATUS_NO_MATCH;
    if (!SameGuid(connect->Medium.Set, KSMEDIUMSETID_Standard) || connect->Medium.Id != KSMEDIUM_TYPE_ANYINSTANCE)
        return STATUS_NO_MATCH;
    if (connect->PinToHandle) return STATUS_INVALID_PARAMETER;  // no pin-to-pin connections
    return STATUS_SUCCESS;
}

// The connection and format returned point into connectBytes, so they are valid only as long as
// that block. The length must cover at least both structures, as CaptureConnect ensures; otherwise
// the subtraction below would wrap.
NTSTATUS CheckPinCreate(KsFilter* filter, PUCHAR connectBytes, ULONG length, const KSPIN_CONNECT** connect,
                        PKSDATAFORMAT* format, const PCPIN_DESCRIPTOR** pin) {
    *connect = reinterpret_cast<const KSPIN_CONNECT*>(connectBytes);
    *format = reinterpret_cast<PKSDATAFORMAT>(connectBytes + sizeof(KSPIN_CONNECT));
    if ((*format)->FormatSize < sizeof(KSDATAFORMAT) || (*format)->FormatSize > length - sizeof(KSPIN_CONNECT))
        return STATUS_INVALID_BUFFER_SIZE;
    *pin = filter->Pin((*connect)->PinId);
    return CheckConnect(*connect, *pin);
}

// Only the major format, subformat and specifier are compared, so a match says nothing about
// sample rate, channels or bit depth. A pin without ranges matches nothing.
NTSTATUS CheckFormatInRanges(const PCPIN_DESCRIPTOR* pin, const KSDATAFORMAT* format) {
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
        const KSDATARANGE* range = ks.DataRanges[i];
        if (SameGuid(range->MajorFormat, format->MajorFormat) && SameGuid(range->SubFormat, format->SubFormat) &&
            SameGuid(range->Specifier, format->Specifier))
            return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

}  // namespace simkm::portcls
