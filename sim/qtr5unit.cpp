/*
 * Emulates a USB audio and MIDI device by answering control requests and routing bulk and
 * streaming transfers to the audio streams or the MIDI port. Control requests pass the injected
 * faults, then the standard or class handlers, and are logged with their outcome. Submit queues or
 * refuses a transfer, and Service later moves time forward and gathers what has finished. One
 * mutex guards the changing state. Handlers that run under it collect finished transfers in a
 * Completions list, which the public entry points report only after unlocking.
 */
#include "sim/qtr5unit.h"

#include "sim/setuppacket.h"

#include <algorithm>
#include <cstring>

namespace qtr5sim {
namespace {

constexpr ControlResult kStall{USBD_STATUS_STALL_PID, 0};
constexpr ControlResult kAccepted{USBD_STATUS_SUCCESS, 0};
// The longest Service lets the bus wait before the next call, used when neither the streams nor
// the MIDI port wants an earlier one.
constexpr auto kIdleInterval = std::chrono::milliseconds(100);
// InjectMidiIn only queues bytes and does not complete a waiting transfer itself, so while a MIDI
// IN transfer is pending Service asks to be called again within this interval.
constexpr auto kPollInterval = std::chrono::milliseconds(1);

// What the bulk endpoints move per second at each speed: 19 packets of 64
// bytes a frame on full speed, 13 of 512 a microframe on high speed, about
// 3.2 Gbit/s on SuperSpeed.
double BulkBytesPerSecond(Speed speed) {
    // The products give 53,248,000 bytes per second at high speed and 1,216,000 at full speed. Any
    // speed not listed takes the full-speed figure.
    switch (speed) {
    case Speed::Super:
        return 400e6;
    case Speed::High:
        return 13.0 * 512 * 8000;
    default:
        return 19.0 * 64 * 1000;
    }
}

// Gives the host at most wLength bytes and still succeeds when the answer is longer. A host that
// asks for the first 9 bytes of a 200-byte configuration gets 9 and can read the total length from
// them. An answer shorter than wLength is reported with its own size.
ControlResult AnswerPrefix(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, const UCHAR* bytes, size_t size) {
    size_t length = std::min<size_t>(setup.wLength, size);
    // A request with wLength 0 may come without a buffer, and memcpy must not get a null pointer
    // even for zero bytes.
    if (length > 0) {
        std::memcpy(data, bytes, length);
    }
    return {USBD_STATUS_SUCCESS, static_cast<ULONG>(length)};
}

ControlResult AnswerPrefix(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, const std::vector<UCHAR>& bytes) {
    return AnswerPrefix(setup, data, bytes.data(), bytes.size());
}

}  // namespace

// The parameter is moved from first, so the later initializers must read config_, not config.
// Members are initialized in the order the class declares them: config_ has to stay ahead of
// everything built from it, and audio_ ahead of streams_, which takes its starting rate from
// audio_.
Qtr5Unit::Qtr5Unit(UnitConfig config)
    : config_(std::move(config)),
      device_(BuildDeviceDescriptor(config_)),
      configuration_(config_.rawConfiguration ? *config_.rawConfiguration : BuildConfiguration(config_)),
      audio_(config_),
      streams_(config_.speed, audio_.SampleRate(), config_),
      midi_(config_.midiLoopback, BulkBytesPerSecond(config_.speed), MidiPacketSize(config_)) {}

std::shared_ptr<Qtr5Unit> MakeUnit(UnitConfig config) { return std::make_shared<Qtr5Unit>(std::move(config)); }

Speed Qtr5Unit::ConnectedSpeed() const { return config_.speed; }

// Must run without lock_ held. If completing a transfer leads back into Submit or Cancel on the
// same thread, that call locks the mutex again, and std::mutex is not recursive.
void Qtr5Unit::Report(const Completions& done) {
    for (const Completion& completion : done) {
        completion.transfer->Complete(completion.status, completion.length);
    }
}

// Handling and logging share one lock, so the log order is the order in which requests took
// effect. Transfers ended by the request, for example by SET_INTERFACE, are completed after the
// unlock but before the result returns to the bus.
ControlResult Qtr5Unit::Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) {
    Completions done;
    ControlResult result;
    {
        std::lock_guard guard(lock_);
        result = HandleControl(setup, data, done);
        Record(setup, data, result);
    }
    Report(done);
    return result;
}

ControlResult Qtr5Unit::HandleControl(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, Completions& done) {
    // After a disconnect the faults are no longer consulted, but Control still logs the request
    // with this status.
    if (disconnected_) {
        return {USBD_STATUS_DEV_NOT_RESPONDING, 0};
    }
    std::optional<ControlFault> fault = faults_.Match(setup);
    if (!fault) {
        return Dispatch(setup, data, done);
    }
    // The request never reaches its handler, so a stalled SET_INTERFACE leaves the alternate
    // setting and the streams as they were.
    if (fault->action == ControlFault::Action::Stall) {
        return kStall;
    }
    // The remaining fault actions alter the bytes answered to the host. A host-to-device request
    // has none, so it runs as if no fault had matched.
    if (!IsIn(setup)) {
        return Dispatch(setup, data, done);
    }
    // The fault's bytes stand in for the whole answer, still cut to wLength, and the real handler
    // does not run.
    if (fault->action == ControlFault::Action::Replace) {
        return AnswerPrefix(setup, data, fault->data);
    }
    // The handler runs in full and only the reported length shrinks: an 18-byte device descriptor
    // with a fault length of 8 reports 8. A fault length above the real one changes nothing, and a
    // stall keeps its length of 0.
    ControlResult result = Dispatch(setup, data, done);
    result.actual = std::min(result.actual, fault->length);
    return result;
}

ControlResult Qtr5Unit::Dispatch(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, Completions& done) {
    switch (RequestKind(setup)) {
    case BMREQUEST_STANDARD:
        return Standard(setup, data, done);
    case BMREQUEST_CLASS:
        return ClassRequest(setup, data);
    default:
        return kStall;  // no vendor requests
    }
}

void Qtr5Unit::Record(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, const ControlResult& result) {
    ControlRecord record{setup, {}, result.status, result.actual};
    // Bytes from the host are logged even when the request stalled, so a test can see what was
    // refused. For a device-to-host request the buffer holds an answer only on success, and then
    // only the first actual bytes of it count. This is why Record runs after the handler.
    size_t length = IsIn(setup) ? (USBD_SUCCESS(result.status) ? result.actual : 0) : setup.wLength;
    if (length > 0 && data) {
        record.data.assign(data, data + length);
    }
    log_.push_back(std::move(record));
}

ControlResult Qtr5Unit::Standard(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, Completions& done) {
    bool toDevice = Recipient(setup) == BMREQUEST_TO_DEVICE;
    bool toInterface = Recipient(setup) == BMREQUEST_TO_INTERFACE;
    switch (setup.bRequest) {
    case USB_REQUEST_GET_STATUS:
        return IsIn(setup) ? GetStatus(setup, data) : kStall;
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE:
        // Remote wakeup is accepted but not stored, and GetStatus does not report it.
        if (toDevice && setup.wValue == USB_FEATURE_REMOTE_WAKEUP) {
            return kAccepted;
        }
        // Other device or interface features end up here too and stall, because EndpointFeature
        // accepts only the endpoint recipient.
        return EndpointFeature(setup);
    case USB_REQUEST_SET_ADDRESS:
        // The address is not kept, as nothing in the unit depends on it.
        return toDevice && !IsIn(setup) ? kAccepted : kStall;
    case USB_REQUEST_GET_DESCRIPTOR:
        return toDevice && IsIn(setup) ? GetDescriptor(setup, data) : kStall;
    case USB_REQUEST_GET_CONFIGURATION:
        if (!toDevice || !IsIn(setup) || setup.wLength != 1) {
            return kStall;
        }
        data[0] = configurationValue_;
        return {USBD_STATUS_SUCCESS, 1};
    case USB_REQUEST_SET_CONFIGURATION:
        return toDevice && !IsIn(setup) ? SetConfiguration(setup.wValue, done) : kStall;
    case USB_REQUEST_GET_INTERFACE: {
        // The cast drops the high byte of wIndex, so 0x0101 would look up interface 1. The test
        // for wIndex above 0xFF below rejects such a request before the looked-up value is used.
        std::optional<UCHAR> alternate = CurrentAlternate(static_cast<UCHAR>(setup.wIndex));
        if (!toInterface || !IsIn(setup) || setup.wLength != 1 || configurationValue_ == 0 || setup.wIndex > 0xFF ||
            !alternate) {
            return kStall;
        }
        data[0] = *alternate;
        return {USBD_STATUS_SUCCESS, 1};
    }
    case USB_REQUEST_SET_INTERFACE:
        return toInterface && !IsIn(setup) ? SetInterface(setup.wIndex, setup.wValue, done) : kStall;
    default:
        return kStall;
    }
}

ControlResult Qtr5Unit::GetDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) const {
    // The high byte of wValue is the descriptor type and the low byte its index: 0x0302 asks for
    // string 2. The language in wIndex is not looked at.
    UCHAR type = static_cast<UCHAR>(setup.wValue >> 8);
    UCHAR index = static_cast<UCHAR>(setup.wValue);
    switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        return index == 0 ? AnswerPrefix(setup, data, reinterpret_cast<const UCHAR*>(&device_), sizeof(device_))
                          : kStall;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        return index == 0 ? AnswerPrefix(setup, data, configuration_) : kStall;
    case USB_STRING_DESCRIPTOR_TYPE: {
        std::vector<UCHAR> string = BuildStringDescriptor(config_, index);
        // An empty vector means there is no such string, which the host sees as a stall and not as
        // a zero-length answer.
        return string.empty() ? kStall : AnswerPrefix(setup, data, string);
    }
    default:
        return kStall;
    }
}

// The answer is a 16-bit little-endian word, so the flags sit in the first byte and the second is
// always 0. An interface has no flags to report, but it must exist.
ControlResult Qtr5Unit::GetStatus(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) const {
    if (setup.wLength != 2) {
        return kStall;
    }
    UCHAR status = 0;
    switch (Recipient(setup)) {
    case BMREQUEST_TO_DEVICE:
        status = 0x01;  // self-powered
        break;
    case BMREQUEST_TO_INTERFACE:
        if (!CurrentAlternate(static_cast<UCHAR>(setup.wIndex))) {
            return kStall;
        }
        break;
    case BMREQUEST_TO_ENDPOINT:
        if (!KnownEndpoint(static_cast<UCHAR>(setup.wIndex))) {
            return kStall;
        }
        status = halted_.count(static_cast<UCHAR>(setup.wIndex)) ? 0x01 : 0x00;
        break;
    default:
        return kStall;
    }
    data[0] = status;
    data[1] = 0;
    return {USBD_STATUS_SUCCESS, 2};
}

ControlResult Qtr5Unit::EndpointFeature(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    UCHAR endpoint = static_cast<UCHAR>(setup.wIndex);
    if (Recipient(setup) != BMREQUEST_TO_ENDPOINT || setup.wValue != USB_FEATURE_ENDPOINT_STALL || IsIn(setup) ||
        !KnownEndpoint(endpoint)) {
        return kStall;
    }
    if ((endpoint & USB_ENDPOINT_ADDRESS_MASK) == 0) {
        return kAccepted;  // the default pipe has no halt to keep
    }
    // Setting a halt only marks the endpoint. Submit refuses new transfers from then on, and
    // FailHalted fails the queued ones at the next Service.
    if (setup.bRequest == USB_REQUEST_SET_FEATURE) {
        halted_.insert(endpoint);
    } else {
        halted_.erase(endpoint);
    }
    return kAccepted;
}

// Selecting a configuration puts every interface at alternate setting 0 and
// resets every endpoint, as USB defines it.
ControlResult Qtr5Unit::SetConfiguration(USHORT value, Completions& done) {
    // There is one configuration, number 1. Value 0 returns the unit to the unconfigured state, in
    // which Submit turns transfers away.
    if (value > 1) {
        return kStall;
    }
    streams_.Stop(kPlaybackEndpoint, done);
    streams_.Stop(kCaptureEndpoint, done);
    midi_.FailQueued(kMidiInEndpoint, USBD_STATUS_CANCELED, done);
    alternates_.fill(0);
    halted_.clear();
    configurationValue_ = static_cast<UCHAR>(value);
    return kAccepted;
}

ControlResult Qtr5Unit::SetInterface(USHORT interfaceNumber, USHORT alternate, Completions& done) {
    // AlternateCount is 0 for an interface the unit does not have, so this one comparison rejects
    // both unknown interfaces and alternates that are too high. It also keeps the slot below
    // within alternates_.
    if (configurationValue_ == 0 || interfaceNumber > 0xFF ||
        alternate >= AlternateCount(static_cast<UCHAR>(interfaceNumber))) {
        return kStall;
    }
    size_t slot = Slot(static_cast<UCHAR>(interfaceNumber));
    alternates_[slot] = static_cast<UCHAR>(alternate);
    if (slot == kPlaybackInterface || slot == kCaptureInterface) {
        UCHAR endpoint = slot == kPlaybackInterface ? kPlaybackEndpoint : kCaptureEndpoint;
        // USB clears an endpoint's halt when its interface is set, even if the same alternate is
        // selected again.
        halted_.erase(endpoint);
        if (alternate == 0) {
            streams_.Stop(endpoint, done);
        } else {
            // Alternate 0 is the idle setting without a format, so alternate n uses altFormats[n -
            // 1]: alternate 2 takes the second entry.
            streams_.Start(endpoint, config_.altFormats[alternate - 1].subslotBytes, done);
        }
    }
    return kAccepted;
}

// With firstInterface 2, interface 3 is slot 1 and interface 1 gives 5, one past the array.
// Numbers above the unit's range are not clamped: interface 9 gives 7. Check AlternateCount before
// using the result as an index.
size_t Qtr5Unit::Slot(UCHAR interfaceNumber) const {
    return interfaceNumber >= config_.firstInterface ? size_t{interfaceNumber} - config_.firstInterface
                                                     : alternates_.size();
}

// Returns 0 for an interface that does not exist. A streaming interface has the idle setting plus
// one per format, so two formats make 3 alternates, numbered 0 to 2.
unsigned Qtr5Unit::AlternateCount(UCHAR interfaceNumber) const {
    switch (Slot(interfaceNumber)) {
    case kAudioControlInterface:
        return 1;
    case kPlaybackInterface:
    case kCaptureInterface:
        return 1 + static_cast<unsigned>(config_.altFormats.size());
    case kMidiControlInterface:
    case kMidiStreamingInterface:
        return config_.midiFunction ? 1 : 0;
    default:
        return 0;
    }
}

bool Qtr5Unit::KnownEndpoint(UCHAR endpoint) const {
    switch (endpoint) {
    // Both directions of the default pipe count as known, so GET_STATUS and the halt feature work
    // on them. Submit and StallEndpoint exclude them separately.
    case 0x00:
    case 0x80:
    case kPlaybackEndpoint:
    case kCaptureEndpoint:
        return true;
    case kMidiOutEndpoint:
    case kMidiInEndpoint:
        return config_.midiFunction;
    default:
        return false;
    }
}

ControlResult Qtr5Unit::ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) {
    // For an interface recipient the low byte of wIndex is the interface number, and the high byte
    // is left for the audio controls to interpret.
    if (Recipient(setup) == BMREQUEST_TO_INTERFACE &&
        (setup.wIndex & 0xFF) != InterfaceNumber(config_, kAudioControlInterface)) {
        return kStall;  // the streaming and MIDI interfaces have no class controls
    }
    // Comparing the rate before and after catches a change whichever control caused it, and leaves
    // the streams alone when a request did not alter it.
    ULONG before = audio_.SampleRate();
    ControlResult result = audio_.Request(setup, data);
    if (audio_.SampleRate() != before) {
        streams_.SetRate(audio_.SampleRate());
    }
    return result;
}

void Qtr5Unit::Submit(Transfer* transfer) {
    Completions done;
    {
        std::lock_guard guard(lock_);
        UCHAR endpoint = transfer->Endpoint();
        // The order decides the status. A missing device is reported ahead of a missing
        // configuration, and a halted endpoint stalls before the streams or the MIDI port see the
        // transfer. Transfers on the default pipe are refused because requests there arrive
        // through Control.
        if (disconnected_) {
            done.push_back({transfer, USBD_STATUS_DEVICE_GONE, 0});
        } else if (configurationValue_ == 0 || !KnownEndpoint(endpoint) ||
                   (endpoint & USB_ENDPOINT_ADDRESS_MASK) == 0) {
            done.push_back({transfer, USBD_STATUS_DEV_NOT_RESPONDING, 0});
        } else if (halted_.count(endpoint)) {
            done.push_back({transfer, USBD_STATUS_STALL_PID, 0});
        } else if (IsAudioEndpoint(endpoint)) {
            // An endpoint outside the selected alternate setting does not answer.
            if (!streams_.Submit(transfer, done)) {
                done.push_back({transfer, USBD_STATUS_DEV_NOT_RESPONDING, 0});
            }
        } else {
            midi_.Submit(transfer, done);
        }
    }
    Report(done);
}

bool Qtr5Unit::Cancel(Transfer* transfer) {
    std::lock_guard guard(lock_);
    // The MIDI port is asked only when the streams answer false.
    return streams_.Cancel(transfer) || midi_.Cancel(transfer);
}

void Qtr5Unit::Abort(UCHAR endpoint) {
    Completions done;
    {
        std::lock_guard guard(lock_);
        if (IsAudioEndpoint(endpoint)) {
            streams_.FailQueued(endpoint, USBD_STATUS_CANCELED, done);
        } else {
            midi_.FailQueued(endpoint, USBD_STATUS_CANCELED, done);
        }
    }
    Report(done);
}

void Qtr5Unit::FailHalted(Completions& done) {
    for (UCHAR endpoint : halted_) {
        if (IsAudioEndpoint(endpoint)) {
            streams_.FailQueued(endpoint, USBD_STATUS_STALL_PID, done);
        } else {
            midi_.FailQueued(endpoint, USBD_STATUS_STALL_PID, done);
        }
    }
}

Clock::time_point Qtr5Unit::Service(Clock::time_point now) {
    Completions done;
    // Starts from the idle limit and is only ever lowered, so the earliest wish wins. A
    // disconnected unit does no work and keeps this value.
    Clock::time_point next = now + kIdleInterval;
    {
        std::lock_guard guard(lock_);
        if (!disconnected_) {
            streams_.Advance(now, done);
            // Comes before the MIDI port's Advance, so a transfer waiting on a halted MIDI IN
            // endpoint fails with a stall and is not filled with data.
            FailHalted(done);
            if (!halted_.count(kMidiInEndpoint)) {
                next = std::min(next, midi_.Advance(now, done));
            }
            // Asked after Advance, so the answer reflects the streams as they stand at now.
            next = std::min(next, streams_.NextEvent(now));
            if (midi_.InPending()) {
                next = std::min(next, now + kPollInterval);
            }
        }
    }
    Report(done);
    return next;
}

// Gathers no completions and reports none. The flag is not reset, so later requests and transfers
// are refused until the unit is replaced by a new one.
void Qtr5Unit::Disconnect() {
    std::lock_guard guard(lock_);
    disconnected_ = true;
    streams_.Forget();
    midi_.Forget();
}

// Needs no lock, because the descriptors and the configuration are const after construction.
std::vector<UCHAR> Qtr5Unit::ConfigurationDescriptor() const { return configuration_; }

std::vector<UCHAR> Qtr5Unit::StringDescriptor(UCHAR index) const { return BuildStringDescriptor(config_, index); }

std::vector<ControlRecord> Qtr5Unit::RequestLog() const {
    std::lock_guard guard(lock_);
    return log_;
}

void Qtr5Unit::ClearRequestLog() {
    std::lock_guard guard(lock_);
    log_.clear();
}

UCHAR Qtr5Unit::Configuration() const {
    std::lock_guard guard(lock_);
    return configurationValue_;
}

std::optional<UCHAR> Qtr5Unit::AlternateSetting(UCHAR interfaceNumber) const {
    std::lock_guard guard(lock_);
    return CurrentAlternate(interfaceNumber);
}

// Expects the caller to hold lock_. Request handlers call it while Control has the mutex, so they
// cannot use AlternateSetting, which locks it again.
std::optional<UCHAR> Qtr5Unit::CurrentAlternate(UCHAR interfaceNumber) const {
    if (AlternateCount(interfaceNumber) == 0) {
        return std::nullopt;
    }
    return alternates_[Slot(interfaceNumber)];
}

bool Qtr5Unit::EndpointHalted(UCHAR endpoint) const {
    std::lock_guard guard(lock_);
    return halted_.count(endpoint) != 0;
}

ULONG Qtr5Unit::SampleRate() const {
    std::lock_guard guard(lock_);
    return audio_.SampleRate();
}

std::optional<ULONG> Qtr5Unit::ClockRate(UCHAR clockId) const {
    std::lock_guard guard(lock_);
    return audio_.ClockRate(clockId);
}

bool Qtr5Unit::SetClockRate(UCHAR clockId, ULONG hz) {
    std::lock_guard guard(lock_);
    bool known = audio_.SetClockRate(clockId, hz);
    // Passes on the rate of the clock that drives the streams, not hz: the clock just changed may
    // be another one, or clockId may be unknown.
    streams_.SetRate(audio_.SampleRate());
    return known;
}

std::optional<bool> Qtr5Unit::ClockValid(UCHAR clockId) const {
    std::lock_guard guard(lock_);
    return audio_.ClockValid(clockId);
}

bool Qtr5Unit::SetClockValid(UCHAR clockId, bool valid) {
    std::lock_guard guard(lock_);
    return audio_.SetClockValid(clockId, valid);
}

UCHAR Qtr5Unit::SelectedClockPin() const {
    std::lock_guard guard(lock_);
    return audio_.SelectedPin();
}

std::optional<bool> Qtr5Unit::Mute(UCHAR unitId, UCHAR channel) const {
    std::lock_guard guard(lock_);
    return audio_.Mute(unitId, channel);
}

std::optional<SHORT> Qtr5Unit::Volume(UCHAR unitId, UCHAR channel) const {
    std::lock_guard guard(lock_);
    return audio_.Volume(unitId, channel);
}

bool Qtr5Unit::SetTerminalConnected(UCHAR terminalId, bool connected) {
    std::lock_guard guard(lock_);
    return audio_.SetTerminalConnected(terminalId, connected);
}

bool Qtr5Unit::Streaming(UCHAR endpoint) const {
    std::lock_guard guard(lock_);
    // The endpoint test comes first, so a MIDI endpoint answers false without reaching the
    // streams.
    return IsAudioEndpoint(endpoint) && streams_.Active(endpoint);
}

uint64_t Qtr5Unit::CurrentTick() const {
    std::lock_guard guard(lock_);
    return streams_.Tick();
}

StreamCounters Qtr5Unit::Counters() const {
    std::lock_guard guard(lock_);
    return streams_.Counters();
}

void Qtr5Unit::SetCaptureSource(CaptureSource source) {
    std::lock_guard guard(lock_);
    streams_.SetCaptureSource(source);
}

void Qtr5Unit::SetLoopbackDelay(ULONG frames) {
    std::lock_guard guard(lock_);
    streams_.SetLoopbackDelay(frames);
}

void Qtr5Unit::SetDriftPpm(double ppm) {
    std::lock_guard guard(lock_);
    streams_.SetDriftPpm(ppm);
}

void Qtr5Unit::RecordPlayback(size_t maxFrames) {
    std::lock_guard guard(lock_);
    streams_.RecordPlayback(maxFrames);
}

std::vector<PlayedFrame> Qtr5Unit::PlayedFrames() const {
    std::lock_guard guard(lock_);
    return streams_.PlayedFrames();
}

void Qtr5Unit::CheckPlayback(bool check) {
    std::lock_guard guard(lock_);
    streams_.CheckPlayback(check);
}

void Qtr5Unit::InjectMidiIn(std::vector<UCHAR> bytes) {
    std::lock_guard guard(lock_);
    midi_.Inject(std::move(bytes));
}

void Qtr5Unit::StartMidiTestSource(unsigned cables, uint64_t count) {
    std::lock_guard guard(lock_);
    midi_.StartTestSource(cables, count);
}

uint64_t Qtr5Unit::MidiTestPacketsSent() const {
    std::lock_guard guard(lock_);
    return midi_.TestPacketsSent();
}

void Qtr5Unit::SetMidiSuspended(bool suspended) {
    std::lock_guard guard(lock_);
    midi_.SetSuspended(suspended);
}

void Qtr5Unit::HoldMidiCompletions(bool hold) {
    std::lock_guard guard(lock_);
    midi_.HoldCompletions(hold);
}

void Qtr5Unit::SetMidiLoopback(bool loopback) {
    std::lock_guard guard(lock_);
    midi_.SetLoopback(loopback);
}

// Returns a copy made under the lock, so a test can examine it while the bus thread goes on
// recording.
std::vector<MidiOutTransfer> Qtr5Unit::MidiOutTransfers() const {
    std::lock_guard guard(lock_);
    return midi_.OutTransfers();
}

std::vector<std::array<UCHAR, 4>> Qtr5Unit::MidiOutPackets() const {
    std::lock_guard guard(lock_);
    return midi_.OutPackets();
}

size_t Qtr5Unit::MidiOutPacketCount() const {
    std::lock_guard guard(lock_);
    return midi_.OutPacketCount();
}

void Qtr5Unit::ClearMidiOut() {
    std::lock_guard guard(lock_);
    midi_.ClearOut();
}

void Qtr5Unit::StallEndpoint(UCHAR endpoint) {
    std::lock_guard guard(lock_);
    // An unknown endpoint or the default pipe is ignored without notice, in line with
    // EndpointFeature, which keeps no halt for the default pipe either.
    if (KnownEndpoint(endpoint) && (endpoint & USB_ENDPOINT_ADDRESS_MASK) != 0) {
        halted_.insert(endpoint);
    }
}

// Faults are matched against standard and class requests alike, before either handler runs.
void Qtr5Unit::AddControlFault(const ControlFault& fault) {
    std::lock_guard guard(lock_);
    faults_.Add(fault);
}

void Qtr5Unit::ClearControlFaults() {
    std::lock_guard guard(lock_);
    faults_.Clear();
}

}  // namespace qtr5sim
