// The filter and pin side of a simulated Windows audio engine: it finds a
// unit's WaveRT filter among the audio interfaces, reads its pins, asks the
// filter for a format by intersection, opens a pin with that format,
// allocates the pin's cyclic buffer with notifications, registers its
// notification event, steps its state and reads its position, all as KS
// requests on the filter's and the pin's files.
#pragma once

#include "ksfile.h"

#include <ksmedia.h>

#include <memory>
#include <string>
#include <vector>

namespace qtr5engine {

// The WaveRT filters ("...\wave_<rate>") of the audio interfaces present,
// optionally of one device instance only.
std::vector<std::u16string> WaveRtFilterPaths(const std::u16string& instanceId = u"");

// What the engine asks a pin for.
struct FormatRequest {
    ULONG channels = 2;
    ULONG bits = 16;
};

class Pin;

class Filter {
public:
    static NTSTATUS Open(const std::u16string& path, std::unique_ptr<Filter>* filter);

    NTSTATUS PinCount(ULONG* count);
    NTSTATUS DataFlow(ULONG pin, KSPIN_DATAFLOW* flow);
    NTSTATUS Communication(ULONG pin, KSPIN_COMMUNICATION* communication);
    NTSTATUS DataRanges(ULONG pin, std::vector<KSDATARANGE_AUDIO>* ranges);
    // The streaming pin of a direction: a sink whose data flows out of the
    // filter (capture) or into it (render).
    NTSTATUS FindStreamingPin(bool capture, ULONG* pin);
    // KSPROPERTY_PIN_DATAINTERSECTION with one audio range of exactly the
    // request's channels and bits and any rate.
    NTSTATUS Intersect(ULONG pin, const FormatRequest& request, KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format);
    // A pin created with the format's bytes (FormatSize of them), or with
    // the given bytes whatever their FormatSize says.
    NTSTATUS CreatePin(ULONG pin, const KSDATAFORMAT* format, std::unique_ptr<Pin>* opened);
    NTSTATUS CreatePinWithBytes(ULONG pin, const void* format, ULONG length, std::unique_ptr<Pin>* opened);

    // Properties of the filter (Node PCFILTER_NODE) or of a node, for one channel.
    KsResult FilterProperty(const GUID& set, ULONG id, ULONG verb, const void* instance, ULONG instanceLength,
                            void* value, ULONG valueLength);
    KsResult NodeProperty(ULONG node, const GUID& set, ULONG id, ULONG verb, LONG channel, void* value,
                          ULONG valueLength);
    // The nodes (of the first `limit`) that answer basic support of the property.
    std::vector<ULONG> NodesOffering(const GUID& set, ULONG id, ULONG limit = 32);
    NTSTATUS GetVolume(ULONG node, LONG channel, LONG* level);
    NTSTATUS SetVolume(ULONG node, LONG channel, LONG level);
    NTSTATUS GetMute(ULONG node, LONG channel, BOOL* mute);
    NTSTATUS SetMute(ULONG node, LONG channel, BOOL mute);
    // The private rate property: current, lowest and highest rate; a change.
    NTSTATUS GetSampleRates(ULONG* current, ULONG* lowest, ULONG* highest);
    NTSTATUS SetSampleRate(ULONG rate);

    KsFile& File() { return *file_; }

private:
    std::unique_ptr<KsFile> file_;
};

class Pin {
public:
    explicit Pin(std::unique_ptr<KsFile> file) : file_(std::move(file)) {}
    ~Pin();

    NTSTATUS AllocateBuffer(ULONG bytes, ULONG notifications);
    NTSTATUS RegisterNotificationEvent();
    NTSTATUS UnregisterNotificationEvent();
    NTSTATUS SetState(KSSTATE state);
    NTSTATUS GetState(KSSTATE* state);
    NTSTATUS GetPosition(KSAUDIO_POSITION* position);

    PUCHAR Buffer() const { return buffer_; }
    ULONG BufferSize() const { return bufferSize_; }
    PKEVENT Event() const { return event_; }
    HANDLE EventHandle() const { return eventHandle_; }
    KsFile& File() { return *file_; }

private:
    std::unique_ptr<KsFile> file_;
    PUCHAR buffer_ = nullptr;
    ULONG bufferSize_ = 0;
    HANDLE eventHandle_ = nullptr;
    PKEVENT event_ = nullptr;  // referenced while the handle is open
};

// A property identifier with its flags.
KSPROPERTY PropertyOf(const GUID& set, ULONG id, ULONG verb);

}  // namespace qtr5engine
