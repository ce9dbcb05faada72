#include "sim/audiocontrol.h"

#include "sim/setuppacket.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qtr5sim {
namespace {

// UAC2 uses one code for reading and writing and lets the direction bit decide. UAC1 has separate
// GET codes, and kCur is then its SET_CUR.
constexpr UCHAR kCur = 0x01;
constexpr UCHAR kRange = 0x02;
constexpr UCHAR kUac1GetCur = 0x81;
constexpr UCHAR kUac1GetMin = 0x82;
constexpr UCHAR kUac1GetMax = 0x83;
constexpr UCHAR kUac1GetRes = 0x84;

// Selector values repeat, since each kind of entity numbers its own controls; 1 is a frequency, a
// pin or a mute depending on who is addressed.
constexpr UCHAR kSamplingFrequency = 0x01;
constexpr UCHAR kClockValid = 0x02;
constexpr UCHAR kSelectorControl = 0x01;
constexpr UCHAR kConnectorControl = 0x02;
constexpr UCHAR kMuteControl = 0x01;
constexpr UCHAR kVolumeControl = 0x02;

constexpr ControlResult kStall{USBD_STATUS_STALL_PID, 0};
constexpr ControlResult kAccepted{USBD_STATUS_SUCCESS, 0};

UCHAR Selector(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) { return static_cast<UCHAR>(setup.wValue >> 8); }
UCHAR Channel(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) { return static_cast<UCHAR>(setup.wValue); }

// Least significant byte first: 48000 is 0xBB80, so three bytes give 80 BB 00.
std::vector<UCHAR> Le(ULONG value, unsigned bytes) {
    std::vector<UCHAR> out;
    for (unsigned i = 0; i < bytes; ++i) {
        out.push_back(static_cast<UCHAR>(value >> (8 * i)));
    }
    return out;
}

// Reverses Le. Callers check wLength first, so that the bytes read here are really there.
ULONG ReadLe(PUCHAR data, unsigned bytes) {
    ULONG value = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        value |= static_cast<ULONG>(data[i]) << (8 * i);
    }
    return value;
}

// A CUR parameter travels with exactly its own size.
ControlResult AnswerExact(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, const std::vector<UCHAR>& value) {
    // Tested before the copy, so no more than wLength bytes are ever written to the buffer.
    if (setup.wLength != value.size()) {
        return kStall;
    }
    std::memcpy(data, value.data(), value.size());
    return {USBD_STATUS_SUCCESS, static_cast<ULONG>(value.size())};
}

// A RANGE block is answered as far as the host asked.
ControlResult AnswerPrefix(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, const std::vector<UCHAR>& value) {
    // A host can ask for 2 bytes to learn the subrange count, then ask again for the whole block.
    size_t length = std::min<size_t>(setup.wLength, value.size());
    std::memcpy(data, value.data(), length);
    return {USBD_STATUS_SUCCESS, static_cast<ULONG>(length)};
}

bool SetCurLengthIs(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, unsigned bytes) {
    return !IsIn(setup) && setup.bRequest == kCur && setup.wLength == bytes;
}

// GET_CUR (getCur: the layout's code for it) or SET_CUR of a mute control: one
// byte, 0 or 1.
ControlResult MuteRequest(std::vector<bool>& mute, UCHAR channel, UCHAR getCur,
                          const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) {
    if (IsIn(setup) && setup.bRequest == getCur) {
        return AnswerExact(setup, data, {static_cast<UCHAR>(mute[channel] ? 1 : 0)});
    }
    if (SetCurLengthIs(setup, 1) && data[0] <= 1) {
        mute[channel] = data[0] == 1;
        return kAccepted;
    }
    return kStall;
}

}  // namespace

// A rate passes if one subrange holds it on a step. With min 44100, max 176400 and res 44100,
// 88200 passes, while 96000 leaves a remainder of 7800 and fails.
bool RangeAccepts(const std::vector<FrequencySubrange>& range, ULONG hz) {
    for (const FrequencySubrange& sub : range) {
        if (hz < sub.min || hz > sub.max) {
            continue;
        }
        // The test for res 0 must precede the modulo, which would otherwise divide by zero. Such a
        // subrange accepts every rate between its ends.
        if (sub.min == sub.max || sub.res == 0 || (hz - sub.min) % sub.res == 0) {
            return true;
        }
    }
    return false;
}

AudioControl::AudioControl(const UnitConfig& config)
    : config_(config), topology_(MakeTopology(config)), selectedPin_(config.selectedPin), uac1Rate_(config.uac1Rate) {
    // Configuration and topology are paired by position, up to the shorter list. The configuration
    // is copied, so later rate changes leave config_ as it was.
    for (size_t i = 0; i < config.clockSources.size() && i < topology_.clocks.size(); ++i) {
        clocks_.push_back({config.clockSources[i], topology_.clocks[i].controls});
    }
    // Entry 0 is the master channel and 1 to channels are the single ones, so stereo needs three
    // entries.
    size_t entries = size_t{topology_.channels} + 1;
    for (const FeatureUnitEntity& unit : topology_.featureUnits) {
        units_.push_back({unit.id, std::vector<bool>(entries, false), std::vector<SHORT>(entries, 0)});
    }
    for (const TerminalEntity& terminal : topology_.terminals) {
        terminals_.push_back({terminal.id, terminal.controls});
    }
}

ControlResult AudioControl::Request(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) {
    UCHAR recipient = Recipient(setup);
    bool uac2 = config_.layout == AudioClassLayout::Uac20;
    if (recipient == BMREQUEST_TO_ENDPOINT) {
        return uac2 ? kStall : Uac1EndpointRequest(setup, data);
    }
    if (recipient != BMREQUEST_TO_INTERFACE ||
        (setup.wIndex & 0xFF) != InterfaceNumber(config_, kAudioControlInterface)) {
        return kStall;
    }
    return uac2 ? Uac2EntityRequest(setup, data) : Uac1EntityRequest(setup, data);
}

// The lookups run in a fixed order and the first match handles the request, so ids have to be
// distinct across the kinds of entity.
ControlResult AudioControl::Uac2EntityRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) {
    UCHAR entity = static_cast<UCHAR>(setup.wIndex >> 8);
    if (ClockState* clock = FindClock(entity)) {
        return ClockSourceRequest(*clock, setup, data);
    }
    if (topology_.hasSelector && entity == kClockSelectorId) {
        return SelectorRequest(setup, data);
    }
    if (TerminalState* terminal = FindTerminal(entity)) {
        return TerminalRequest(*terminal, setup, data);
    }
    if (FeatureUnitState* unit = FindUnit(entity)) {
        return FeatureUnitUac2(*unit, setup, data);
    }
    return kStall;
}

ControlResult AudioControl::ClockSourceRequest(ClockState& clock, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                               PUCHAR data) {
    if (Channel(setup) != 0) {
        return kStall;
    }
    if (Selector(setup) == kSamplingFrequency) {
        if (IsIn(setup) && setup.bRequest == kCur) {
            return AnswerExact(setup, data, Le(clock.config.rate, 4));
        }
        if (IsIn(setup) && setup.bRequest == kRange) {
            std::vector<UCHAR> block = Le(static_cast<ULONG>(clock.config.range.size()), 2);
            for (const FrequencySubrange& sub : clock.config.range) {
                for (ULONG field : {sub.min, sub.max, sub.res}) {
                    std::vector<UCHAR> bytes = Le(field, 4);
                    block.insert(block.end(), bytes.begin(), bytes.end());
                }
            }
            return AnswerPrefix(setup, data, block);
        }
        // Also accepted on external clocks, whose frequency control is read-only:
        // the unit then expects that rate on the clock input.
        if (SetCurLengthIs(setup, 4)) {
            ULONG hz = ReadLe(data, 4);
            if (!RangeAccepts(clock.config.range, hz)) {
                return kStall;
            }
            clock.config.rate = hz;
            return kAccepted;
        }
        return kStall;
    }
    if (Selector(setup) == kClockValid && (clock.controls & kClockValidityMask) != 0 && IsIn(setup) &&
        setup.bRequest == kCur) {
        bool valid = !clock.config.external || clock.config.valid;
        return AnswerExact(setup, data, {static_cast<UCHAR>(valid ? 1 : 0)});
    }
    return kStall;
}

ControlResult AudioControl::SelectorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) {
    if (Selector(setup) != kSelectorControl || Channel(setup) != 0) {
        return kStall;
    }
    if (IsIn(setup) && setup.bRequest == kCur) {
        return AnswerExact(setup, data, {selectedPin_});
    }
    if (SetCurLengthIs(setup, 1)) {
        UCHAR pin = data[0];
        if (pin == 0 || pin > topology_.selectorInputs.size()) {
            return kStall;
        }
        selectedPin_ = pin;
        return kAccepted;
    }
    return kStall;
}

ControlResult AudioControl::TerminalRequest(TerminalState& terminal, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                            PUCHAR data) {
    bool hasConnector = (terminal.controls & kConnectorMask) != 0;
    if (Selector(setup) != kConnectorControl || Channel(setup) != 0 || !hasConnector || !IsIn(setup) ||
        setup.bRequest != kCur) {
        return kStall;
    }
    // {bNrChannels, bmChannelConfig, iChannelNames}; no channels while unplugged.
    std::vector<UCHAR> cluster{static_cast<UCHAR>(terminal.connected ? topology_.channels : 0), 0, 0, 0, 0, 0};
    return AnswerExact(setup, data, cluster);
}

ControlResult AudioControl::FeatureUnitUac2(FeatureUnitState& unit, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                            PUCHAR data) {
    UCHAR channel = Channel(setup);
    UCHAR control = Selector(setup);
    if (channel >= unit.mute.size() || (control != kMuteControl && control != kVolumeControl)) {
        return kStall;
    }
    ULONG entry = channel == 0 ? config_.featureMasterControls : config_.featureChannelControls;
    ULONG pair = (entry >> (2 * (control - 1))) & 3;
    bool get = IsIn(setup);
    if ((pair & (get ? 1 : 2)) == 0) {
        return kStall;
    }
    if (control == kMuteControl) {
        return MuteRequest(unit.mute, channel, kCur, setup, data);
    }
    if (get && setup.bRequest == kRange) {
        std::vector<UCHAR> block = Le(1, 2);
        for (ULONG field : {static_cast<ULONG>(static_cast<USHORT>(config_.volumeMin)),
                            static_cast<ULONG>(static_cast<USHORT>(config_.volumeMax)), ULONG{config_.volumeRes}}) {
            std::vector<UCHAR> bytes = Le(field, 2);
            block.insert(block.end(), bytes.begin(), bytes.end());
        }
        return AnswerPrefix(setup, data, block);
    }
    if (setup.bRequest != kCur) {
        return kStall;
    }
    return VolumeRequest(unit, channel, get, kUac1GetCur, setup, data);
}

// GET_CUR/MIN/MAX/RES (`which`) or SET_CUR of a volume: 2 bytes, 1/256 dB.
ControlResult AudioControl::VolumeRequest(FeatureUnitState& unit, UCHAR channel, bool get, UCHAR which,
                                          const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) {
    // Comes before everything else, because the write path reads two bytes from the buffer.
    if (setup.wLength != 2) {
        return kStall;
    }
    if (!get) {
        SHORT value = static_cast<SHORT>(ReadLe(data, 2));
        // An out-of-range volume is clamped, not stalled: 0x8000 reads as -32768 and is stored as
        // volumeMin if that is higher. A later GET_CUR returns the clamped value.
        unit.volume[channel] = std::clamp(value, config_.volumeMin, config_.volumeMax);
        return kAccepted;
    }
    USHORT value = 0;
    switch (which) {
    case kUac1GetCur:
        value = static_cast<USHORT>(unit.volume[channel]);
        break;
    case kUac1GetMin:
        value = static_cast<USHORT>(config_.volumeMin);
        break;
    case kUac1GetMax:
        value = static_cast<USHORT>(config_.volumeMax);
        break;
    // Only GET_RES arrives here, since the UAC1 caller lets through just the four known GET codes
    // and the UAC2 caller passes GET_CUR.
    default:
        value = config_.volumeRes;
        break;
    }
    return AnswerExact(setup, data, Le(value, 2));
}

// In this layout only feature units answer entity requests; every other id stalls.
ControlResult AudioControl::Uac1EntityRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) {
    FeatureUnitState* unit = FindUnit(static_cast<UCHAR>(setup.wIndex >> 8));
    return unit ? FeatureUnitUac1(*unit, setup, data) : kStall;
}

ControlResult AudioControl::FeatureUnitUac1(FeatureUnitState& unit, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                            PUCHAR data) {
    UCHAR channel = Channel(setup);
    UCHAR control = Selector(setup);
    if (channel >= unit.mute.size() || (control != kMuteControl && control != kVolumeControl)) {
        return kStall;
    }
    ULONG entry = config_.uac1ControlSize == 0 ? 0
                  : channel == 0               ? config_.uac1MasterControls
                                               : config_.uac1ChannelControls;
    if ((entry & (1u << (control - 1))) == 0) {
        return kStall;
    }
    bool get = IsIn(setup);
    if (control == kMuteControl) {
        return MuteRequest(unit.mute, channel, kUac1GetCur, setup, data);
    }
    bool knownGet = setup.bRequest >= kUac1GetCur && setup.bRequest <= kUac1GetRes;
    if ((get && !knownGet) || (!get && setup.bRequest != kCur)) {
        return kStall;
    }
    return VolumeRequest(unit, channel, get, setup.bRequest, setup, data);
}

ControlResult AudioControl::Uac1EndpointRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) {
    UCHAR endpoint = static_cast<UCHAR>(setup.wIndex);
    if ((endpoint != kPlaybackEndpoint && endpoint != kCaptureEndpoint) || Selector(setup) != kSamplingFrequency ||
        Channel(setup) != 0) {
        return kStall;
    }
    if (IsIn(setup) && setup.bRequest == kUac1GetCur) {
        return AnswerExact(setup, data, Le(uac1Rate_, 3));
    }
    if (SetCurLengthIs(setup, 3)) {
        ULONG hz = ReadLe(data, 3);
        if (std::find(config_.uac1Rates.begin(), config_.uac1Rates.end(), hz) == config_.uac1Rates.end()) {
            return kStall;
        }
        uac1Rate_ = hz;
        return kAccepted;
    }
    return kStall;
}

// Returns the id of the clock that feeds the terminals. Pins start at 1, so pin 2 reads
// selectorInputs[1].
UCHAR AudioControl::ActiveClock() const {
    if (!topology_.hasSelector) {
        return topology_.terminalClock;
    }
    // SelectorRequest keeps the pin in range, but the first value comes straight from the
    // configuration. An out-of-range pin yields 0.
    if (selectedPin_ == 0 || selectedPin_ > topology_.selectorInputs.size()) {
        return 0;
    }
    return topology_.selectorInputs[selectedPin_ - 1];
}

ULONG AudioControl::SampleRate() const {
    if (config_.layout == AudioClassLayout::Uac10) {
        return uac1Rate_;
    }
    const ClockState* clock = FindClock(ActiveClock());
    // 48000 stands in when the active id matches no clock, for instance after an out-of-range pin.
    return clock ? clock->config.rate : 48000;
}

std::optional<ULONG> AudioControl::ClockRate(UCHAR clockId) const {
    const ClockState* clock = FindClock(clockId);
    return clock ? std::optional<ULONG>(clock->config.rate) : std::nullopt;
}

// For the simulation side: the rate is not compared with the clock's range, so it may be one that
// a host request could not set.
bool AudioControl::SetClockRate(UCHAR clockId, ULONG hz) {
    ClockState* clock = FindClock(clockId);
    if (!clock) {
        return false;
    }
    clock->config.rate = hz;
    return true;
}

std::optional<bool> AudioControl::ClockValid(UCHAR clockId) const {
    const ClockState* clock = FindClock(clockId);
    if (!clock) {
        return std::nullopt;
    }
    return !clock->config.external || clock->config.valid;
}

bool AudioControl::SetClockValid(UCHAR clockId, bool valid) {
    ClockState* clock = FindClock(clockId);
    // An internal clock has no input to lose, so the change is refused and false returned.
    if (!clock || !clock->config.external) {
        return false;
    }
    clock->config.valid = valid;
    return true;
}

// Channel 0 is the master. An empty result means an unknown unit or channel, as opposed to an
// unmuted one.
std::optional<bool> AudioControl::Mute(UCHAR unitId, UCHAR channel) const {
    const FeatureUnitState* unit = FindUnit(unitId);
    if (!unit || channel >= unit->mute.size()) {
        return std::nullopt;
    }
    return unit->mute[channel];
}

std::optional<SHORT> AudioControl::Volume(UCHAR unitId, UCHAR channel) const {
    const FeatureUnitState* unit = FindUnit(unitId);
    if (!unit || channel >= unit->volume.size()) {
        return std::nullopt;
    }
    return unit->volume[channel];
}

// Decides whether the connector request reports the topology's channel count or 0. No event is
// raised here; the host sees it when it next asks.
bool AudioControl::SetTerminalConnected(UCHAR terminalId, bool connected) {
    TerminalState* terminal = FindTerminal(terminalId);
    if (!terminal) {
        return false;
    }
    terminal->connected = connected;
    return true;
}

AudioControl::ClockState* AudioControl::FindClock(UCHAR id) {
    // Runs the const search and casts the result back. The cast is allowed because this object is
    // not const here.
    return const_cast<ClockState*>(std::as_const(*this).FindClock(id));
}

// The pointer leads into clocks_, so it must not be kept across anything that resizes that vector.
// Null means that no clock has this id.
const AudioControl::ClockState* AudioControl::FindClock(UCHAR id) const {
    for (const ClockState& clock : clocks_) {
        if (clock.config.id == id) {
            return &clock;
        }
    }
    return nullptr;
}

AudioControl::FeatureUnitState* AudioControl::FindUnit(UCHAR id) {
    return const_cast<FeatureUnitState*>(std::as_const(*this).FindUnit(id));
}

const AudioControl::FeatureUnitState* AudioControl::FindUnit(UCHAR id) const {
    for (const FeatureUnitState& unit : units_) {
        if (unit.id == id) {
            return &unit;
        }
    }
    return nullptr;
}

AudioControl::TerminalState* AudioControl::FindTerminal(UCHAR id) {
    for (TerminalState& terminal : terminals_) {
        if (terminal.id == id) {
            return &terminal;
        }
    }
    return nullptr;
}

}  // namespace qtr5sim
