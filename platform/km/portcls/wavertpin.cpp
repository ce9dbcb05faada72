// WaveRT pins: created on a filter with a KSPIN_CONNECT and a data format,
// each with its miniport stream. A pin answers its state (stepped through
// every state between, as PortCls does), the cyclic buffer, notification
// events of the caller's process, the position and the latency. Its close
// takes the stream back to STOP and gives back what the pin held.
#include "portwavert.h"

#include <string.h>

#include <new>

namespace simkm::portcls {

namespace {

bool SameGuid(const GUID& a, const GUID& b) { return IsEqualGUIDAligned(a, b); }

class WaveRtPin : public KsObject {
public:
    WaveRtPin(WaveRtFilter* filter, ULONG pinId, bool capture) : filter_(filter), pinId_(pinId), capture_(capture) {
        filter_->AddRef();
    }
    // After Close there is no stream left to release, but a pin whose Open failed was not closed
    // and relies on this. The instance is given back before the filter is released, because the
    // port is reached through the filter.
    ~WaveRtPin() override {
        ReleaseStream();
        filter_->Port()->GiveInstance(pinId_);
        filter_->Release();
    }

    NTSTATUS Open(PKSDATAFORMAT format);
    NTSTATUS Property(PropertyCall* call) override;
    void Close() override;

    NTSTATUS GetState(PropertyCall* call) { return call->Answer<KSSTATE>(state_); }
    NTSTATUS SetState(PropertyCall* call);
    NTSTATUS AllocateBuffer(PropertyCall* call, bool withNotification);
    NTSTATUS RegisterEvent(PropertyCall* call);
    NTSTATUS UnregisterEvent(PropertyCall* call);
    NTSTATUS Position(PropertyCall* call);
    NTSTATUS HwLatency(PropertyCall* call);
    NTSTATUS Register(PropertyCall* call, bool clock);

private:
    struct Registration {
        // Owned by this entry from RegisterEvent until UnregisterEvent or Close dereferences it.
        PKEVENT event;  // referenced
    };

    NTSTATUS StepTo(KSSTATE target);
    void FreeBuffer();
    void ReleaseStream();

    std::mutex lock_;  // state, buffer and events
    WaveRtFilter* filter_;
    ULONG pinId_;
    bool capture_;
    // Created by this pin and handed to the miniport in NewStream; AllocateBuffer checks the
    // miniport's buffers against it.
    CPortWaveRTStream* portStream_ = nullptr;
    PMINIPORTWAVERTSTREAM stream_ = nullptr;
    // Null when the stream does not offer the notification interface; notifying buffers and events
    // are then refused.
    PMINIPORTWAVERTSTREAMNOTIFICATION notification_ = nullptr;
    // The last state the stream accepted, not the last one asked for.
    KSSTATE state_ = KSSTATE_STOP;
    PMDL bufferMdl_ = nullptr;
    ULONG bufferSize_ = 0;
    // Records which interface made the buffer, since it has to be freed through the same one.
    bool bufferWithNotification_ = false;
    std::vector<Registration> events_;
};

// Valid because only WaveRtPin::Property passes objects to the handlers in kPinProperties.
WaveRtPin* PinOf(KsObject* object) { return static_cast<WaveRtPin*>(object); }

NTSTATUS StateHandler(KsObject* o, PropertyCall* c) {
    // The state is the one property in the table that can also be set, so a verb without the get
    // flag is a set.
    return (c->verb & KSPROPERTY_TYPE_GET) ? PinOf(o)->GetState(c) : PinOf(o)->SetState(c);
}
NTSTATUS BufferHandler(KsObject* o, PropertyCall* c) { return PinOf(o)->AllocateBuffer(c, false); }
NTSTATUS NotifyingBufferHandler(KsObject* o, PropertyCall* c) { return PinOf(o)->AllocateBuffer(c, true); }
NTSTATUS RegisterHandler(KsObject* o, PropertyCall* c) { return PinOf(o)->RegisterEvent(c); }
NTSTATUS UnregisterHandler(KsObject* o, PropertyCall* c) { return PinOf(o)->UnregisterEvent(c); }
NTSTATUS PositionHandler(KsObject* o, PropertyCall* c) { return PinOf(o)->Position(c); }
NTSTATUS LatencyHandler(KsObject* o, PropertyCall* c) { return PinOf(o)->HwLatency(c); }
NTSTATUS PositionRegisterHandler(KsObject* o, PropertyCall* c) { return PinOf(o)->Register(c, false); }
NTSTATUS ClockRegisterHandler(KsObject* o, PropertyCall* c) { return PinOf(o)->Register(c, true); }

const PortProperty kPinProperties[] = {
    {&KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
     sizeof(KSPROPERTY), StateHandler},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER, KSPROPERTY_TYPE_GET, sizeof(KSRTAUDIO_BUFFER_PROPERTY),
     BufferHandler},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION, KSPROPERTY_TYPE_GET,
     sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION), NotifyingBufferHandler},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, KSPROPERTY_TYPE_GET,
     sizeof(KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY), RegisterHandler},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT, KSPROPERTY_TYPE_GET,
     sizeof(KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY), UnregisterHandler},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_HWLATENCY, KSPROPERTY_TYPE_GET, sizeof(KSPROPERTY), LatencyHandler},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_POSITIONREGISTER, KSPROPERTY_TYPE_GET,
     sizeof(KSRTAUDIO_HWREGISTER_PROPERTY), PositionRegisterHandler},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_CLOCKREGISTER, KSPROPERTY_TYPE_GET, sizeof(KSRTAUDIO_HWREGISTER_PROPERTY),
     ClockRegisterHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET, sizeof(KSPROPERTY), PositionHandler},
};

NTSTATUS WaveRtPin::Open(PKSDATAFORMAT format) {
    portStream_ = new (NonPagedPoolNx, kPortTag) CPortWaveRTStream();
    if (!portStream_) return STATUS_INSUFFICIENT_RESOURCES;
    // This is the pin's own reference, which ReleaseStream gives back. It keeps the port stream
    // alive whether or not the miniport holds on to it.
    portStream_->NonDelegatingAddRef();
    PMINIPORTWAVERTSTREAM stream = nullptr;
    NTSTATUS status = filter_->Miniport()->NewStream(&stream, portStream_, pinId_, capture_ ? TRUE : FALSE, format);
    // A failure needs no cleanup here: OpenPin releases the pin, and its destructor lets go of the
    // port stream.
    if (!NT_SUCCESS(status)) return status;
    if (!stream) return STATUS_INTERNAL_ERROR;
    stream_ = stream;
    // Notification is optional, so a stream without it still opens; only the pointer is cleared.
    if (!NT_SUCCESS(
            stream_->QueryInterface(IID_IMiniportWaveRTStreamNotification, reinterpret_cast<PVOID*>(&notification_))))
        notification_ = nullptr;
    return STATUS_SUCCESS;
}

// Each pointer is cleared after its release, so a second call does nothing. The port stream goes
// after the miniport's stream, which allocates its pages through it.
void WaveRtPin::ReleaseStream() {
    if (notification_) notification_->Release();
    notification_ = nullptr;
    if (stream_) stream_->Release();
    stream_ = nullptr;
    if (portStream_) portStream_->NonDelegatingRelease();
    portStream_ = nullptr;
}

NTSTATUS WaveRtPin::Property(PropertyCall* call) {
    // The pin has no nodes of its own; the filter looks the node up and answers without a stream.
    if (call->node != PCFILTER_NODE) return filter_->Property(call);
    NTSTATUS status =
        DispatchPortProperties(kPinProperties, sizeof(kPinProperties) / sizeof(kPinProperties[0]), this, call);
    if (status != STATUS_NOT_FOUND) return status;
    // What the port does not know itself goes to the pin's automation table, with the miniport and
    // this stream as the targets.
    const PCPIN_DESCRIPTOR* pin = filter_->Pin(pinId_);
    return DispatchAutomation(pin ? pin->AutomationTable : nullptr, call, PUNKNOWN(filter_->Miniport()),
                              PUNKNOWN(stream_));
}

// Through every state between; the first failure stops the walk where the
// stream was left.
NTSTATUS WaveRtPin::StepTo(KSSTATE target) {
    // The states run STOP, ACQUIRE, PAUSE, RUN, so going from STOP to RUN makes three calls to the
    // stream. Asking for the current state makes none and succeeds. The caller holds lock_.
    while (state_ != target) {
        const KSSTATE next = static_cast<KSSTATE>(state_ < target ? state_ + 1 : state_ - 1);
        NTSTATUS status = stream_->SetState(next);
        if (!NT_SUCCESS(status)) return status;
        // Advanced only after the stream agreed. If ACQUIRE fails on the way from RUN to STOP, the
        // pin stays in PAUSE and a later request goes on from there.
        state_ = next;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WaveRtPin::SetState(PropertyCall* call) {
    const KSSTATE* value = call->ValueAs<KSSTATE>();
    if (!value) return STATUS_BUFFER_TOO_SMALL;
    const KSSTATE target = *value;
    // A value outside the four states must be refused here, as StepTo would walk the stream
    // through states that do not exist to reach it.
    if (target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(lock_);
    return StepTo(target);
}

void WaveRtPin::FreeBuffer() {
    // Having no buffer is normal, as on a first allocation, so callers need not check. stream_
    // must still be there when a buffer is, which is why Close calls this before ReleaseStream.
    if (!bufferMdl_) return;
    if (bufferWithNotification_ && notification_)
        notification_->FreeBufferWithNotification(bufferMdl_, bufferSize_);
    else
        stream_->FreeAudioBuffer(bufferMdl_, bufferSize_);
    bufferMdl_ = nullptr;
    bufferSize_ = 0;
}

// A buffer is made while the pin is stopped; one made before goes first.
// What the stream answers is checked against the pages it was given before
// the caller learns of it.
NTSTATUS WaveRtPin::AllocateBuffer(PropertyCall* call, bool withNotification) {
    // A zero length asks for the size only and leaves an existing buffer alone.
    if (call->valueLength == 0) {
        call->information = sizeof(KSRTAUDIO_BUFFER);
        return STATUS_BUFFER_OVERFLOW;
    }
    KSRTAUDIO_BUFFER* out = call->ValueAs<KSRTAUDIO_BUFFER>();
    if (!out) return STATUS_BUFFER_TOO_SMALL;
    KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request = {};
    // The plain request is shorter, so only its own bytes are copied; NotificationCount then stays
    // zero and is not used.
    memcpy(&request, call->input,
           withNotification ? sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION) : sizeof(KSRTAUDIO_BUFFER_PROPERTY));
    std::lock_guard<std::mutex> g(lock_);
    // The old buffer is freed below, which must not happen while the stream may be running on it.
    if (state_ != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
    if (withNotification && !notification_) return STATUS_NOT_SUPPORTED;
    FreeBuffer();
    PMDL mdl = nullptr;
    ULONG actual = 0, offset = 0;
    MEMORY_CACHING_TYPE cache = MmCached;
    NTSTATUS status = withNotification
                          ? notification_->AllocateBufferWithNotification(
                                request.NotificationCount, request.RequestedBufferSize, &mdl, &actual, &offset, &cache)
                          : stream_->AllocateAudioBuffer(request.RequestedBufferSize, &mdl, &actual, &offset, &cache);
    if (!NT_SUCCESS(status)) return status;
    // Recorded before the checks, so that FreeBuffer can hand back a buffer that is then refused.
    bufferMdl_ = mdl;
    bufferSize_ = actual;
    bufferWithNotification_ = withNotification;
    ULONG pages = 0;
    // The buffer must lie within pages this pin's port stream gave out. With 8192 bytes of pages
    // and an offset of 4096, a size of 8192 is refused, as only 4096 remain. Testing the offset
    // first keeps the subtraction from wrapping, and comparing this way avoids a sum that could
    // overflow.
    if (!mdl || !portStream_->Owns(mdl, &pages) || actual == 0 || offset > pages || actual > pages - offset) {
        FreeBuffer();
        return STATUS_INTERNAL_ERROR;  // the stream answered a buffer it was not given
    }
    KSRTAUDIO_BUFFER answer = {};
    answer.BufferAddress = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl)) + offset;
    answer.ActualBufferSize = actual;
    answer.CallMemoryBarrier = FALSE;
    *out = answer;
    call->information = sizeof(answer);
    return STATUS_SUCCESS;
}

NTSTATUS ReferenceEvent(const PropertyCall* call, PKEVENT* event) {
    const auto* request = call->InputAs<KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY>();
    // UserMode has the handle checked as the caller's own, including its right to signal the
    // event. On success the caller of this function owns a reference.
    return ObReferenceObjectByHandle(request->NotificationEvent, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                     reinterpret_cast<PVOID*>(event), nullptr);
}

NTSTATUS WaveRtPin::RegisterEvent(PropertyCall* call) {
    if (!notification_) return STATUS_NOT_SUPPORTED;
    PKEVENT event = nullptr;
    NTSTATUS status = ReferenceEvent(call, &event);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> g(lock_);
    status = notification_->RegisterNotificationEvent(event);
    // On success the reference moves into events_ for as long as the stream may signal the event;
    // on failure it is dropped at once.
    if (NT_SUCCESS(status))
        events_.push_back({event});
    else
        ObDereferenceObject(event);
    return status;
}

NTSTATUS WaveRtPin::UnregisterEvent(PropertyCall* call) {
    if (!notification_) return STATUS_NOT_SUPPORTED;
    PKEVENT event = nullptr;
    NTSTATUS status = ReferenceEvent(call, &event);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> g(lock_);
    status = notification_->UnregisterNotificationEvent(event);
    // If the stream refuses, it may still signal the event, so the registration and its reference
    // are kept.
    if (NT_SUCCESS(status)) {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (it->event != event) continue;
            // Gives back the reference taken at registration. One entry goes per call, so an event
            // registered twice needs two calls.
            ObDereferenceObject(it->event);
            events_.erase(it);
            break;
        }
    }
    // This one was taken by the handle lookup above and is dropped on success and failure alike.
    ObDereferenceObject(event);
    return status;
}

NTSTATUS WaveRtPin::Position(PropertyCall* call) {
    KSAUDIO_POSITION position = {};
    // A zero length is a size query and does not reach the stream; only a short but nonzero buffer
    // is an error here.
    if (call->valueLength != 0 && call->valueLength < sizeof(position)) return STATUS_BUFFER_TOO_SMALL;
    if (call->valueLength != 0) {
        NTSTATUS status = stream_->GetPosition(&position);
        if (!NT_SUCCESS(status)) return status;
    }
    return call->Answer(position);
}

NTSTATUS WaveRtPin::HwLatency(PropertyCall* call) {
    KSRTAUDIO_HWLATENCY latency = {};
    // The stream is asked only when the answer will fit; otherwise Answer gets the zeroed
    // structure.
    if (call->valueLength >= sizeof(latency)) stream_->GetHWLatency(&latency);
    return call->Answer(latency);
}

NTSTATUS WaveRtPin::Register(PropertyCall* call, bool clock) {
    KSRTAUDIO_HWREGISTER reg = {};
    // With a zero length the stream is not asked for its register, and Answer gets an empty one.
    if (call->valueLength == 0) return call->Answer(reg);
    if (call->valueLength < sizeof(reg)) return STATUS_BUFFER_TOO_SMALL;
    NTSTATUS status = clock ? stream_->GetClockRegister(&reg) : stream_->GetPositionRegister(&reg);
    if (!NT_SUCCESS(status)) return status;
    return call->Answer(reg);
}

void WaveRtPin::Close() {
    std::lock_guard<std::mutex> g(lock_);
    // Without a stream there is nothing left to undo, so a repeated close ends here.
    if (!stream_) return;
    // The result is not looked at, because the events, buffer and stream must be given back even
    // if the stream refuses a step.
    StepTo(KSSTATE_STOP);
    for (const Registration& r : events_) {
        // The stream has to forget the event before its reference goes, or it could signal an
        // object that no longer exists.
        if (notification_) notification_->UnregisterNotificationEvent(r.event);
        ObDereferenceObject(r.event);
    }
    events_.clear();
    // Freeing the buffer calls the stream, so it must come before the stream is released.
    FreeBuffer();
    ReleaseStream();
}

// The format's GUIDs against the pin's ranges, and a wave format's tag
// against its own sub-format.
NTSTATUS CheckFormat(const PCPIN_DESCRIPTOR* pin, const KSDATAFORMAT* format) {
    NTSTATUS status = CheckFormatInRanges(pin, format);
    if (!NT_SUCCESS(status)) return status;
    // Other specifiers, and formats too short to hold a wave format, have no tag to compare; the
    // range check alone decides for them.
    if (!SameGuid(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX))
        return STATUS_SUCCESS;
    const auto* wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(format);
    // Sub-formats derived from a wave tag carry that tag in Data1: PCM has 1 in both places, so a
    // PCM tag with a float sub-format, whose Data1 is 3, is refused.
    if (wave->WaveFormatEx.wFormatTag != WAVE_FORMAT_EXTENSIBLE)
        return wave->WaveFormatEx.wFormatTag == format->SubFormat.Data1 ? STATUS_SUCCESS : STATUS_NO_MATCH;
    if (format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE))
        return STATUS_SUCCESS;  // the miniport refuses it
    GUID inner;
    // The structure is packed and promises no alignment, while the comparison expects an aligned
    // GUID.
    memcpy(&inner, &reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format)->WaveFormatExt.SubFormat,
           sizeof(inner));
    return SameGuid(inner, format->SubFormat) ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

NTSTATUS OpenPin(WaveRtFilter* filter, PFILE_OBJECT file, const PUCHAR connectBytes, ULONG length) {
    const KSPIN_CONNECT* connect = nullptr;
    PKSDATAFORMAT format = nullptr;
    const PCPIN_DESCRIPTOR* pin = nullptr;
    NTSTATUS status = CheckPinCreate(filter, connectBytes, length, &connect, &format, &pin);
    if (NT_SUCCESS(status)) status = CheckFormat(pin, format);
    if (!NT_SUCCESS(status)) return status;
    // Held until the pin is attached or has failed, so pin creations on this port, and their
    // NewStream calls, run one at a time.
    std::lock_guard<std::mutex> g(filter->Port()->PinCreationLock());
    ULONG possible = pin->MaxFilterInstanceCount;
    // The smaller limit applies: 4 per filter and 2 in total allow 2. TakeInstance counts over all
    // filters of the port.
    if (pin->MaxGlobalInstanceCount < possible) possible = pin->MaxGlobalInstanceCount;
    if (!filter->Port()->TakeInstance(connect->PinId, possible)) return STATUS_DEVICE_BUSY;
    auto* object =
        new (std::nothrow) WaveRtPin(filter, connect->PinId, pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT);
    if (!object) {
        // No pin exists whose destructor could return the instance, so it is done by hand.
        filter->Port()->GiveInstance(connect->PinId);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = object->Open(format);
    if (!NT_SUCCESS(status)) {
        // The destructor returns the instance, the filter reference and whatever Open had made;
        // calling GiveInstance here as well would count it twice.
        object->Release();
        return status;
    }
    AttachKsObject(file, object);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CreateWaveRtPin(WaveRtFilter* filter, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    PUCHAR connect = nullptr;
    ULONG length = 0;
    NTSTATUS status = CaptureConnect(file, &connect, &length);
    if (NT_SUCCESS(status)) status = OpenPin(filter, file, connect, length);
    // Freed only after OpenPin, which reads the connect data and the format up to the NewStream
    // call. A capture that failed may have left no buffer.
    if (connect) ExFreePoolWithTag(connect, kPropertyTag);
    // Success and failure both end here, so OpenPin and the functions below it must not complete
    // the request themselves.
    return CompleteIrp(irp, status);
}

}  // namespace simkm::portcls
