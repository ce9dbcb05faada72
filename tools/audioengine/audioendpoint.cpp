/*
 * Turns typed calls into KS property requests: a method fills a request structure, sends it
 * through the KsFile it works on and hands back the status. Filter speaks to the filter's file,
 * and its CreatePin methods open a second file relative to it, which a Pin then owns. The usual
 * path is WaveRtFilterPaths, Filter::Open, FindStreamingPin, Intersect, CreatePin, then the Pin's
 * buffer, event and state calls. The event belongs to the Pin and is released before its file
 * closes. Results go through out parameters.
 */
#include "audioendpoint.h"

#include "ksclient.h"

#include <simkm/pnp.h>

#include "wavert/miniportwavert.h"

#include <string.h>

namespace qtr5engine {

namespace {

// For properties whose value has one fixed size. A request that succeeds with another byte count
// becomes STATUS_INFO_LENGTH_MISMATCH, so a partly filled value is not taken for an answer.
template <class T>
NTSTATUS GetValue(KsFile& file, const void* input, ULONG inputLength, T* value) {
    KsResult r = file.Property(input, inputLength, value, sizeof(T));
    if (NT_SUCCESS(r.status) && r.bytes != sizeof(T)) return STATUS_INFO_LENGTH_MISMATCH;
    return r.status;
}

// Zeroed first, so the reserved field goes out as 0. GET requests only.
KSP_PIN PinProperty(ULONG id, ULONG pin) {
    KSP_PIN p = {};
    p.Property = PropertyOf(KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET);
    p.PinId = pin;
    return p;
}

}  // namespace

// The verb lands in Flags unchanged; NodeProperty relies on this to pass KSPROPERTY_TYPE_TOPOLOGY
// along with it.
KSPROPERTY PropertyOf(const GUID& set, ULONG id, ULONG verb) {
    KSPROPERTY p = {};
    p.Set = set;
    p.Id = id;
    p.Flags = verb;
    return p;
}

std::vector<std::u16string> WaveRtFilterPaths(const std::u16string& instanceId) {
    std::vector<std::u16string> paths;
    for (const auto& i : simkm::pnp::Interfaces(&KSCATEGORY_REALTIME, true)) {
        // An empty instanceId switches this test off, so the filters of every instance are listed.
        if (!instanceId.empty() && i.instanceId != instanceId) continue;
        // rfind with position 0 can match only at the start, which makes this a prefix test:
        // "wave_48000" passes, "my_wave_48000" does not.
        if (i.reference.rfind(u"wave_", 0) == 0) paths.push_back(i.userPath);
    }
    return paths;
}

NTSTATUS Filter::Open(const std::u16string& path, std::unique_ptr<Filter>* filter) {
    auto opened = std::make_unique<Filter>();
    NTSTATUS status = KsFile::OpenPath(path, &opened->file_);
    // The caller's pointer changes only on success; after a failure the half-built Filter is
    // destroyed here.
    if (NT_SUCCESS(status)) *filter = std::move(opened);
    return status;
}

NTSTATUS Filter::PinCount(ULONG* count) {
    KSPROPERTY p = PropertyOf(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET);
    return GetValue(*file_, &p, sizeof(p), count);
}

NTSTATUS Filter::DataFlow(ULONG pin, KSPIN_DATAFLOW* flow) {
    KSP_PIN p = PinProperty(KSPROPERTY_PIN_DATAFLOW, pin);
    return GetValue(*file_, &p, sizeof(p), flow);
}

NTSTATUS Filter::Communication(ULONG pin, KSPIN_COMMUNICATION* communication) {
    KSP_PIN p = PinProperty(KSPROPERTY_PIN_COMMUNICATION, pin);
    return GetValue(*file_, &p, sizeof(p), communication);
}

// Asked twice, as a caller that does not know the size does: first for the
// size, then for the list.
NTSTATUS Filter::DataRanges(ULONG pin, std::vector<KSDATARANGE_AUDIO>* ranges) {
    KSP_PIN p = PinProperty(KSPROPERTY_PIN_DATARANGES, pin);
    KsResult size = file_->Property(&p, sizeof(p), nullptr, 0);
    // STATUS_BUFFER_OVERFLOW is the expected answer to a query without a buffer, and NT_SUCCESS is
    // false for it, hence the direct comparison. Any other answer ends the call with its status
    // and leaves ranges untouched.
    if (size.status != STATUS_BUFFER_OVERFLOW || size.bytes < sizeof(KSMULTIPLE_ITEM)) return size.status;
    // ULONGLONG elements give the list 8-byte alignment. The count is rounded up: 100 bytes need
    // 13 elements, 104 bytes.
    std::vector<ULONGLONG> storage((size.bytes + 7) / 8);
    KsResult list = file_->Property(&p, sizeof(p), storage.data(), static_cast<ULONG>(size.bytes));
    if (!NT_SUCCESS(list.status)) return list.status;
    const auto* bytes = reinterpret_cast<const UCHAR*>(storage.data());
    KSMULTIPLE_ITEM header;
    memcpy(&header, bytes, sizeof(header));
    ULONG at = sizeof(KSMULTIPLE_ITEM);
    ranges->clear();
    for (ULONG i = 0; i < header.Count && at + sizeof(KSDATARANGE) <= list.bytes; ++i) {
        // Entries start on multiples of 8. An entry of 84 bytes at offset 8 ends at 92, so the
        // next one begins at 96.
        at = (at + 7) & ~7u;
        KSDATARANGE_AUDIO range = {};
        KSDATARANGE head;
        memcpy(&head, bytes + at, sizeof(head));
        // Copies at most one KSDATARANGE_AUDIO. A plain KSDATARANGE of 64 bytes leaves the audio
        // limits at the zeros set above, and a longer entry loses its tail.
        memcpy(&range, bytes + at, head.FormatSize < sizeof(range) ? head.FormatSize : sizeof(range));
        ranges->push_back(range);
        // Steps by the entry's own size, not by what was copied, so a shortened copy does not
        // shift the entries behind it.
        at += head.FormatSize;
    }
    return STATUS_SUCCESS;
}

// Returns the lowest-numbered match. STATUS_NOT_FOUND means the pins were gone through without
// one; a failed PinCount returns its own status.
NTSTATUS Filter::FindStreamingPin(bool capture, ULONG* pin) {
    ULONG count = 0;
    NTSTATUS status = PinCount(&count);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < count; ++i) {
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        // A pin that fails either query is passed over rather than ending the search.
        if (!NT_SUCCESS(DataFlow(i, &flow)) || !NT_SUCCESS(Communication(i, &communication))) continue;
        if (communication != KSPIN_COMMUNICATION_SINK) continue;
        if (flow == (capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN)) {
            *pin = i;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS Filter::Intersect(ULONG pin, const FormatRequest& request, KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format) {
    // The request's wire layout: the pin property, the list header and the range directly behind
    // one another. The first two take 32 and 8 bytes, so the 8-byte aligned range follows at 40
    // without padding. Keep the member order.
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM list;
        KSDATARANGE_AUDIO range;
    } input = {};
    input.pin = PinProperty(KSPROPERTY_PIN_DATAINTERSECTION, pin);
    // Size counts the header as well as the single range behind it.
    input.list = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
    KSDATARANGE_AUDIO& range = input.range;
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // The structure has only a maximum for channels, while equal minimum and maximum pin the bit
    // depth.
    range.MaximumChannels = request.channels;
    range.MinimumBitsPerSample = request.bits;
    range.MaximumBitsPerSample = request.bits;
    // The widest possible rate span leaves the choice of rate to the filter.
    range.MinimumSampleFrequency = 1;
    range.MaximumSampleFrequency = 0xFFFFFFFF;
    KsResult r = file_->Property(&input, sizeof(input), format, sizeof(*format));
    // Only a complete KSDATAFORMAT_WAVEFORMATEXTENSIBLE is accepted; a shorter format, though
    // successful, is reported as a mismatch.
    if (NT_SUCCESS(r.status) && r.bytes != sizeof(*format)) return STATUS_INFO_LENGTH_MISMATCH;
    return r.status;
}

NTSTATUS Filter::CreatePin(ULONG pin, const KSDATAFORMAT* format, std::unique_ptr<Pin>* opened) {
    // FormatSize decides how much is passed on, so that many bytes must be readable from format.
    return CreatePinWithBytes(pin, format, format->FormatSize, opened);
}

NTSTATUS Filter::CreatePinWithBytes(ULONG pin, const void* format, ULONG length, std::unique_ptr<Pin>* opened) {
    // A pin is created by opening a file relative to the filter; the pin number, the interface and
    // the format bytes all travel in its name.
    const std::u16string name = ksclient::PinCreateName(pin, KSINTERFACE_STANDARD_LOOPED_STREAMING, format, length);
    std::unique_ptr<KsFile> file;
    NTSTATUS status = file_->OpenChild(name, &file);
    if (NT_SUCCESS(status)) *opened = std::make_unique<Pin>(std::move(file));
    return status;
}

// The instance data is placed straight behind the KSPROPERTY in one input buffer, so a 4-byte
// instance makes 28 bytes. With instanceLength 0, instance may be null.
KsResult Filter::FilterProperty(const GUID& set, ULONG id, ULONG verb, const void* instance, ULONG instanceLength,
                                void* value, ULONG valueLength) {
    std::vector<UCHAR> input(sizeof(KSPROPERTY) + instanceLength);
    KSPROPERTY p = PropertyOf(set, id, verb);
    memcpy(input.data(), &p, sizeof(p));
    if (instanceLength) memcpy(input.data() + sizeof(p), instance, instanceLength);
    return file_->Property(input.data(), static_cast<ULONG>(input.size()), value, valueLength);
}

KsResult Filter::NodeProperty(ULONG node, const GUID& set, ULONG id, ULONG verb, LONG channel, void* value,
                              ULONG valueLength) {
    KSNODEPROPERTY_AUDIO_CHANNEL p = {};
    // The topology flag marks the request as meant for a node; it is added here so that callers
    // pass the bare verb.
    p.NodeProperty.Property = PropertyOf(set, id, verb | KSPROPERTY_TYPE_TOPOLOGY);
    p.NodeProperty.NodeId = node;
    p.Channel = channel;
    return file_->Property(&p, sizeof(p), value, valueLength);
}

std::vector<ULONG> Filter::NodesOffering(const GUID& set, ULONG id, ULONG limit) {
    std::vector<ULONG> nodes;
    // Goes on after a failure, since supporting nodes need not be numbered without gaps. Probes
    // channel 0 only, for node numbers 0 to limit - 1.
    for (ULONG node = 0; node < limit; ++node) {
        KSPROPERTY_DESCRIPTION description = {};
        KsResult r = NodeProperty(node, set, id, KSPROPERTY_TYPE_BASICSUPPORT, 0, &description, sizeof(description));
        if (NT_SUCCESS(r.status)) nodes.push_back(node);
    }
    return nodes;
}

// Levels are in units of 1/65536 dB, so -6 dB is -393216.
NTSTATUS Filter::GetVolume(ULONG node, LONG channel, LONG* level) {
    return NodeProperty(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, channel, level,
                        sizeof(*level))
        .status;
}

NTSTATUS Filter::SetVolume(ULONG node, LONG channel, LONG level) {
    return NodeProperty(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, channel, &level,
                        sizeof(level))
        .status;
}

NTSTATUS Filter::GetMute(ULONG node, LONG channel, BOOL* mute) {
    return NodeProperty(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, channel, mute,
                        sizeof(*mute))
        .status;
}

NTSTATUS Filter::SetMute(ULONG node, LONG channel, BOOL mute) {
    return NodeProperty(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, channel, &mute,
                        sizeof(mute))
        .status;
}

NTSTATUS Filter::GetSampleRates(ULONG* current, ULONG* lowest, ULONG* highest) {
    PRIVATE_WAVE_SAMPLE_RATE value = {};
    // The outputs are assigned only after success, so a failed call leaves the caller's three
    // values alone.
    KsResult r = FilterProperty(PrivateWavePropertySet, PRIVATE_WAVE_PROPERTY_SAMPLE_RATE, KSPROPERTY_TYPE_GET, nullptr,
                                0, &value, sizeof(value));
    if (!NT_SUCCESS(r.status)) return r.status;
    *current = value.CurrentRate;
    *lowest = value.LowestRate;
    *highest = value.HighestRate;
    return STATUS_SUCCESS;
}

NTSTATUS Filter::SetSampleRate(ULONG rate) {
    ULONG unused = 0;
    // The new rate travels as instance data behind the property, not in the value buffer, which is
    // only a placeholder.
    return FilterProperty(PrivateWavePropertySet, PRIVATE_WAVE_PROPERTY_SAMPLE_RATE, KSPROPERTY_TYPE_SET, &rate,
                          sizeof(rate), &unused, sizeof(unused))
        .status;
}

Pin::~Pin() {
    // Unregistering sends a request on file_, so it has to come before the file is closed.
    if (eventHandle_) UnregisterNotificationEvent();
    file_.reset();
}

NTSTATUS Pin::AllocateBuffer(ULONG bytes, ULONG notifications) {
    KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION p = {};
    p.Property = PropertyOf(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION, KSPROPERTY_TYPE_GET);
    p.RequestedBufferSize = bytes;
    p.NotificationCount = notifications;
    KSRTAUDIO_BUFFER buffer = {};
    NTSTATUS status = GetValue(*file_, &p, sizeof(p), &buffer);
    if (!NT_SUCCESS(status)) return status;
    buffer_ = static_cast<PUCHAR>(buffer.BufferAddress);
    // The size granted may differ from the size asked for, so users must go by BufferSize(). Both
    // fields keep their old values on failure.
    bufferSize_ = buffer.ActualBufferSize;
    return STATUS_SUCCESS;
}

// Creates the event on the first call and registers the same one on later calls. If the request
// fails, the event is kept until UnregisterNotificationEvent or the destructor releases it.
NTSTATUS Pin::RegisterNotificationEvent() {
    if (!eventHandle_) {
        // A synchronization event resets itself when a wait is satisfied, so one signal wakes one
        // wait. It starts unsignalled.
        NTSTATUS status = ZwCreateEvent(&eventHandle_, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, FALSE);
        if (!NT_SUCCESS(status)) return status;
        // The request takes the handle, while KeWaitForSingleObject and KeSetEvent in EngineStream
        // need the object itself.
        status = ObReferenceObjectByHandle(eventHandle_, EVENT_ALL_ACCESS, *ExEventObjectType, KernelMode,
                                           reinterpret_cast<PVOID*>(&event_), nullptr);
        if (!NT_SUCCESS(status)) return status;
    }
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY p = {};
    p.Property = PropertyOf(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, KSPROPERTY_TYPE_GET);
    p.NotificationEvent = eventHandle_;
    return file_->Property(&p, sizeof(p), nullptr, 0).status;
}

NTSTATUS Pin::UnregisterNotificationEvent() {
    if (!eventHandle_) return STATUS_NOT_FOUND;
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY p = {};
    p.Property = PropertyOf(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT, KSPROPERTY_TYPE_GET);
    p.NotificationEvent = eventHandle_;
    // Sent while the handle is still open. The event is released whatever the answer, and the
    // request's status is returned afterwards.
    NTSTATUS status = file_->Property(&p, sizeof(p), nullptr, 0).status;
    ObDereferenceObject(event_);
    ZwClose(eventHandle_);
    event_ = nullptr;
    eventHandle_ = nullptr;
    return status;
}

// Sends a single transition; stepping through ACQUIRE and PAUSE on the way to RUN is left to the
// caller.
NTSTATUS Pin::SetState(KSSTATE state) {
    KSPROPERTY p = PropertyOf(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
    return file_->Property(&p, sizeof(p), &state, sizeof(state)).status;
}

NTSTATUS Pin::GetState(KSSTATE* state) {
    KSPROPERTY p = PropertyOf(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET);
    return GetValue(*file_, &p, sizeof(p), state);
}

NTSTATUS Pin::GetPosition(KSAUDIO_POSITION* position) {
    KSPROPERTY p = PropertyOf(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET);
    return GetValue(*file_, &p, sizeof(p), position);
}

}  // namespace qtr5engine
