// The Audio Class requests of the clocks, the clock selector, the terminals
// and the feature units, read back from the unit's request log: what is sent,
// what the caches and the force flags suppress, and how failed, short and odd
// answers come back.
#include "audiofixture.h"
#include "audioclock_testpeer.h"

#include <functional>
#include <string>

namespace audiotest {
namespace {

using qtr5sim::ClockTopology;
using qtr5sim::ControlFault;
using qtr5sim::FrequencySubrange;

// IDs in the default clock tree: selector 41 and two of its inputs. Source 40 is the one selected
// after a start, and it is also clockSources[3] of the configuration.
constexpr UCHAR kSelector = 41;
constexpr UCHAR kInternal = 40;
constexpr UCHAR kSpdif = 39;
// Control selectors, which go into the high byte of wValue. They mean something only together with
// the entity: 0x01 is the frequency on a clock source but mute on a feature unit, and 0x02 is
// validity on one and volume on the other.
constexpr UCHAR kFrequency = 0x01;
constexpr UCHAR kValidity = 0x02;
constexpr UCHAR kMute = 0x01;
constexpr UCHAR kVolume = 0x02;

UnitConfig Layout10() {
    UnitConfig config;
    config.layout = qtr5sim::AudioClassLayout::Uac10;
    return config;
}

// One operation on a started model, the requests it must send and its status.
struct RequestCase {
    const char* name;
    UnitConfig config;
    // Runs on a started machine whose request log has just been cleared.
    std::function<NTSTATUS(AudioMachine&)> operation;
    // The complete list of class requests in order. An empty list claims that nothing is sent,
    // which is how the cases prove that a cache or an early check did its work.
    std::vector<Packet> expected;
    NTSTATUS status;
};

NTSTATUS SetRate(AudioMachine& m, ULONG rate, BOOLEAN force) {
    // Stores the rate in the device and sends nothing by itself; the request comes from
    // SetClockFrequency, which takes the stored rate.
    m.Device().SetSampleRate(rate);
    return m.Device().SetClockFrequency(force);
}

// Runs the operation a second time after the first, so the case shows what the caches keep.
std::function<NTSTATUS(AudioMachine&)> Twice(std::function<NTSTATUS(AudioMachine&)> first,
                                             std::function<NTSTATUS(AudioMachine&)> second) {
    // Captures by copy, because the returned function outlives the parameters of Twice.
    return [=](AudioMachine& m) {
        NTSTATUS status = first(m);
        // A failing first step is returned as it is, so the second cannot hide it.
        return NT_SUCCESS(status) ? second(m) : status;
    };
}

// The packet helpers take control, channel, entity and length, so SetCur(kVolume, 3, 2, 2) sets
// the volume of channel 3 on unit 2 with two bytes. The first rows show two caches at work: the
// selector's pin is read once, and the rate of a clock source is sent once. After setting 96000
// twice the log holds one pin read and one rate request; the force flag repeats the rate request
// but not the pin read.
const RequestCase kRequests[] = {
    {"SetClockFrequencyReadsTheSelectorThenSetsItsInput",
     {},
     [](AudioMachine& m) { return SetRate(m, 96000, FALSE); },
     {GetCur(0x01, 0, kSelector, 1), SetCur(kFrequency, 0, kInternal, 4)},
     STATUS_SUCCESS},
    {"SetClockFrequencyAgainSendsNothing",
     {},
     Twice([](AudioMachine& m) { return SetRate(m, 96000, FALSE); },
           [](AudioMachine& m) { return SetRate(m, 96000, FALSE); }),
     {GetCur(0x01, 0, kSelector, 1), SetCur(kFrequency, 0, kInternal, 4)},
     STATUS_SUCCESS},
    {"SetClockFrequencyForcedSendsAgain",
     {},
     Twice([](AudioMachine& m) { return SetRate(m, 96000, FALSE); },
           [](AudioMachine& m) { return SetRate(m, 96000, TRUE); }),
     {GetCur(0x01, 0, kSelector, 1), SetCur(kFrequency, 0, kInternal, 4), SetCur(kFrequency, 0, kInternal, 4)},
     STATUS_SUCCESS},
    {"SetClockFrequencyOnADirectClock",
     [] {
         // With no selector in between there is no pin to read, so the rate request stands alone.
         UnitConfig c;
         c.clockTopology = ClockTopology::Direct;
         return c;
     }(),
     [](AudioMachine& m) { return SetRate(m, 44100, FALSE); },
     {SetCur(kFrequency, 0, kInternal, 4)},
     STATUS_SUCCESS},
    {"SetClockFrequencyRefusedKeepsNoCache",
     {},
     [](AudioMachine& m) {
         SetRate(m, 32000, FALSE);  // outside the clock's range: the unit stalls
         // Not forced, and still sent: the rate the unit refused was not remembered. The
         // selector's pin was read successfully the first time and is not asked for again.
         return SetRate(m, 32000, FALSE);
     },
     {GetCur(0x01, 0, kSelector, 1), SetCur(kFrequency, 0, kInternal, 4), SetCur(kFrequency, 0, kInternal, 4)},
     STATUS_UNSUCCESSFUL},
    {"SetClockFrequencyWithoutAClockOnAudioClass10",
     Layout10(),
     [](AudioMachine& m) { return SetRate(m, 48000, TRUE); },
     {},
     STATUS_UNSUCCESSFUL},
    {"SelectClockSourceSetsThePin",
     {},
     [](AudioMachine& m) { return m.Device().SelectClockSource(kSpdif, FALSE); },
     {SetCur(0x01, 0, kSelector, 1)},
     STATUS_SUCCESS},
    {"SelectClockSourceAgainSendsNothing",
     {},
     Twice([](AudioMachine& m) { return m.Device().SelectClockSource(kSpdif, FALSE); },
           [](AudioMachine& m) { return m.Device().SelectClockSource(kSpdif, FALSE); }),
     {SetCur(0x01, 0, kSelector, 1)},
     STATUS_SUCCESS},
    {"SelectClockSourceForcedSendsAgain",
     {},
     Twice([](AudioMachine& m) { return m.Device().SelectClockSource(kSpdif, FALSE); },
           [](AudioMachine& m) { return m.Device().SelectClockSource(kSpdif, TRUE); }),
     {SetCur(0x01, 0, kSelector, 1), SetCur(0x01, 0, kSelector, 1)},
     STATUS_SUCCESS},
    {"SelectClockSourceOfNoInput",
     {},
     [](AudioMachine& m) { return m.Device().SelectClockSource(42, TRUE); },
     {},
     STATUS_UNSUCCESSFUL},
    {"SelectClockSourceAboveAByte",
     {},
     [](AudioMachine& m) { return m.Device().SelectClockSource(256 + kSpdif, TRUE); },
     {},
     STATUS_UNSUCCESSFUL},
    {"SelectClockSourceOnADirectClock",
     [] {
         // Selecting a source needs a selector. Without one the call fails even for the clock that
         // is already in use.
         UnitConfig c;
         c.clockTopology = ClockTopology::Direct;
         return c;
     }(),
     [](AudioMachine& m) { return m.Device().SelectClockSource(kInternal, TRUE); },
     {},
     STATUS_UNSUCCESSFUL},
    {"OnePinSelectorNeedsNoRead",
     [] {
         // With a single input the pin can only be 1. It is taken as known without a read, so the
         // unforced selection that follows finds nothing to change and sends nothing.
         UnitConfig c;
         c.selectorInputs = {kInternal};
         return c;
     }(),
     Twice([](AudioMachine& m) { return SetRate(m, 48000, TRUE); },
           [](AudioMachine& m) { return m.Device().SelectClockSource(kInternal, FALSE); }),
     {SetCur(kFrequency, 0, kInternal, 4)},
     STATUS_SUCCESS},
    {"OnePinSelectorForced",
     [] {
         // The force flag overrides even the pin that needs no read.
         UnitConfig c;
         c.selectorInputs = {kInternal};
         return c;
     }(),
     [](AudioMachine& m) { return m.Device().SelectClockSource(kInternal, TRUE); },
     {SetCur(0x01, 0, kSelector, 1)},
     STATUS_SUCCESS},
    {"SetVolume",
     {},
     [](AudioMachine& m) { return m.Device().SetVolume(m.FeatureUnit(2), 3, -1280); },
     {SetCur(kVolume, 3, 2, 2)},
     STATUS_SUCCESS},
    {"SetVolumeNamesTheControlInterfaceNumber",
     [] {
         // The low byte of wIndex is the number of the control interface and the high byte the
         // entity. With the interface moved to 2, unit 2 gives 0x0202; a driver that assumed
         // interface 0 would send 0x0200.
         UnitConfig c;
         c.firstInterface = 2;
         return c;
     }(),
     [](AudioMachine& m) { return m.Device().SetVolume(m.FeatureUnit(2), 3, -1280); },
     {{0x21, 0x01, 0x0203, 0x0202, 2}},
     STATUS_SUCCESS},
    {"GetVolume",
     {},
     [](AudioMachine& m) {
         SHORT value = 1;
         return m.Device().GetVolume(m.FeatureUnit(5), 1, &value);
     },
     {GetCur(kVolume, 1, 5, 2)},
     STATUS_SUCCESS},
    {"GetVolumeRange",
     {},
     [](AudioMachine& m) {
         // Audio Class 2.0 gets the range with one request. Its 8 bytes are a 2-byte count
         // followed by one subrange of minimum, maximum and resolution, 2 bytes each.
         SHORT min, max;
         USHORT res;
         return m.Device().GetVolumeRange(m.FeatureUnit(2), 0, &min, &max, &res);
     },
     {GetRange(kVolume, 0, 2, 8)},
     STATUS_SUCCESS},
    {"GetVolumeRangeAudioClass10",
     Layout10(),
     [](AudioMachine& m) {
         // Audio Class 1.0 has no RANGE request. The same call turns into three 2-byte reads:
         // minimum (0x82), maximum (0x83) and resolution (0x84).
         SHORT min, max;
         USHORT res;
         return m.Device().GetVolumeRange(m.FeatureUnit(2), 0, &min, &max, &res);
     },
     {{0xA1, 0x82, 0x0200, 0x0200, 2}, {0xA1, 0x83, 0x0200, 0x0200, 2}, {0xA1, 0x84, 0x0200, 0x0200, 2}},
     STATUS_SUCCESS},
    {"GetVolumeRangeAudioClass10StopsAtTheFirstFailure",
     Layout10(),
     [](AudioMachine& m) {
         // A fault without an action stalls the request. With the maximum refused, the resolution
         // must not be asked for, so the expected list ends after two packets.
         ControlFault stall;
         stall.bRequest = 0x83;
         m.Unit().AddControlFault(stall);
         SHORT min, max;
         USHORT res;
         return m.Device().GetVolumeRange(m.FeatureUnit(2), 0, &min, &max, &res);
     },
     {{0xA1, 0x82, 0x0200, 0x0200, 2}, {0xA1, 0x83, 0x0200, 0x0200, 2}},
     STATUS_UNSUCCESSFUL},
    {"SetMuteAddressesTheMaster",
     {},
     [](AudioMachine& m) { return m.Device().SetMute(m.FeatureUnit(2), 1); },
     {SetCur(kMute, 0, 2, 1)},
     STATUS_SUCCESS},
    {"GetMute",
     {},
     [](AudioMachine& m) {
         UCHAR mute = 7;
         return m.Device().GetMute(m.FeatureUnit(5), &mute);
     },
     {GetCur(kMute, 0, 5, 1)},
     STATUS_SUCCESS},
    {"SetMuteAudioClass10",
     Layout10(),
     [](AudioMachine& m) { return m.Device().SetMute(m.FeatureUnit(2), 1); },
     {{0x21, 0x01, 0x0100, 0x0200, 1}},
     STATUS_SUCCESS},
    {"GetMuteAudioClass10",
     Layout10(),
     [](AudioMachine& m) {
         // Audio Class 1.0 uses 0x81 to read the current value, where 2.0 uses 0x01 and tells
         // reading from writing by the direction bit of the request type.
         UCHAR mute = 7;
         return m.Device().GetMute(m.FeatureUnit(2), &mute);
     },
     {{0xA1, 0x81, 0x0100, 0x0200, 1}},
     STATUS_SUCCESS},
    {"MuteWithoutTheControlSendsNothing",
     [] {
         UnitConfig c;
         // Two bits describe each control, with mute in bits 0 and 1 and volume in bits 2 and 3.
         // The value 0x0C thus leaves volume and takes mute away from the master channel, and
         // SetMute must answer from the descriptor without asking the unit.
         c.featureMasterControls = 0x0000000C;
         return c;
     }(),
     [](AudioMachine& m) { return m.Device().SetMute(m.FeatureUnit(2), 1); },
     {},
     STATUS_NOT_SUPPORTED},
    {"NullFeatureUnit",
     {},
     [](AudioMachine& m) { return m.Device().SetVolume(nullptr, 0, 0); },
     {},
     STATUS_INVALID_PARAMETER},
    {"VolumeCurOfFourBytesIsRefused",
     {},
     [](AudioMachine& m) {
         // A current volume is two bytes long. A buffer of four is turned down before a request
         // goes out.
         UCHAR data[4] = {};
         return m.FeatureUnit(2)->ControlRequest(0, 1, 0x80, 1, data, 4);
     },
     {},
     STATUS_NOT_SUPPORTED},
    {"ClockValidityIsRead",
     {},
     [](AudioMachine& m) { return m.Clock(kInternal)->IsClockValid() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; },
     {GetCur(kValidity, 0, kInternal, 1)},
     STATUS_SUCCESS},
    {"ClockWithoutValidityControlIsValid",
     [] {
         UnitConfig c;
         // A clock that does not offer the validity control cannot be asked, so it counts as valid
         // and nothing is sent.
         c.clockSources[3].validityControl = false;
         return c;
     }(),
     [](AudioMachine& m) { return m.Clock(kInternal)->IsClockValid() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; },
     {},
     STATUS_SUCCESS},
    {"UnlockedExternalClockIsInvalid",
     {},
     [](AudioMachine& m) {
         // The answer arrives properly and says that the clock is not valid. The
         // STATUS_UNSUCCESSFUL expected here is the lambda's word for false, not an error of the
         // request.
         m.Unit().SetClockValid(kSpdif, false);
         return m.Clock(kSpdif)->IsClockValid() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
     },
     {GetCur(kValidity, 0, kSpdif, 1)},
     STATUS_UNSUCCESSFUL},
    {"SelectorValidityFollowsTheSelectedInput",
     {},
     [](AudioMachine& m) { return m.Selector()->IsClockValid() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; },
     {GetCur(0x01, 0, kSelector, 1), GetCur(kValidity, 0, kInternal, 1)},
     STATUS_SUCCESS},
    {"CurrentFrequencyIsReadOnce",
     {},
     Twice(
         [](AudioMachine& m) {
             // The value is left unread, as the case is about the requests: the second call is
             // answered from the clock's cache.
             ULONG hz;
             return m.Clock(kInternal)->GetCurrentFrequency(&hz);
         },
         [](AudioMachine& m) {
             ULONG hz;
             return m.Clock(kInternal)->GetCurrentFrequency(&hz);
         }),
     {GetCur(kFrequency, 0, kInternal, 4)},
     STATUS_SUCCESS},
    {"ShortFrequencyAnswerIsRefusedAndNotCached",
     {},
     [](AudioMachine& m) {
         // No request is named, so the cut hits the next one, which is the frequency read below.
         ControlFault cut;
         cut.action = ControlFault::Action::Short;
         cut.length = 2;
         m.Unit().AddControlFault(cut);
         ULONG hz = 0;
         // Two bytes arrive where a frequency needs four. The answer has to be refused as a whole,
         // since half a number would pass for a valid but wrong rate.
         NTSTATUS first = m.Clock(kInternal)->GetCurrentFrequency(&hz);
         // A cached frequency of 0 stands for nothing cached. Were the cut value kept, the next
         // call would return it without a second request.
         if (first != STATUS_DEVICE_DATA_ERROR || CClockTestPeer::CachedFrequency(m.Clock(kInternal)) != 0)
             return STATUS_UNSUCCESSFUL;
         return m.Clock(kInternal)->GetCurrentFrequency(&hz);
     },
     {GetCur(kFrequency, 0, kInternal, 4), GetCur(kFrequency, 0, kInternal, 4)},
     STATUS_SUCCESS},
    {"ConnectorStateIsRead",
     [] {
         UnitConfig c;
         // The terminal is asked just when its descriptor offers the connector control. The answer
         // is 6 bytes long: a channel count, a 4-byte channel configuration and a string index.
         // IsConnected has three results, which are 1 for plugged, 0 for unplugged and 0xFFFFFFFF
         // when the control is missing, so it must not be used as a plain truth value.
         c.terminalConnectorControl = true;
         return c;
     }(),
     [](AudioMachine& m) { return m.Terminal(3)->IsConnected() == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; },
     {GetCur(0x02, 0, 3, 6)},
     STATUS_SUCCESS},
    {"UnpluggedConnector",
     [] {
         UnitConfig c;
         c.terminalConnectorControl = true;
         return c;
     }(),
     [](AudioMachine& m) {
         // Changes the state in the unit after the start, so the result 0 must come from the
         // request and not from something read earlier.
         m.Unit().SetTerminalConnected(4, false);
         return m.Terminal(4)->IsConnected() == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
     },
     {GetCur(0x02, 0, 4, 6)},
     STATUS_SUCCESS},
    {"NoConnectorControlSendsNothing",
     {},
     [](AudioMachine& m) { return m.Terminal(3)->IsConnected() == 0xFFFFFFFF ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; },
     {},
     STATUS_SUCCESS},
};

class RequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestTest, SendsExactlyTheseRequests) {
    const RequestCase& c = GetParam();
    AudioMachine machine(c.config);
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    // The start may send class requests of its own; they must not count towards the case.
    machine.ClearRequests();
    EXPECT_EQ(c.operation(machine), c.status);
    // Compares the whole sequence, so an extra, missing or reordered request fails the case.
    EXPECT_EQ(machine.ClassRequests(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Operations, RequestTest, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(RequestValuesTest, RateAndPinReachTheUnit) {
    AudioMachine machine;
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    ASSERT_EQ(machine.Device().SelectClockSource(kSpdif, FALSE), STATUS_SUCCESS);
    // Pins count from 1, and source 39 is the selector's second input.
    EXPECT_EQ(machine.Unit().SelectedClockPin(), 2);
    machine.Device().SetSampleRate(88200);
    ASSERT_EQ(machine.Device().SetClockFrequency(FALSE), STATUS_SUCCESS);
    // The rate goes to the input selected just before, while source 40 keeps its 48000.
    EXPECT_EQ(machine.Unit().ClockRate(kSpdif), 88200u);
    EXPECT_EQ(machine.Unit().ClockRate(kInternal), 48000u);
    // The cache belongs to the clock source that was set, not to the selector in front of it.
    EXPECT_EQ(CClockTestPeer::CachedFrequency(machine.Clock(kSpdif)), 88200u);
}

TEST(RequestValuesTest, VolumeAndMuteValuesTravelBothWays) {
    for (bool uac20 : {true, false}) {
        SCOPED_TRACE(uac20);
        AudioMachine machine(uac20 ? UnitConfig{} : Layout10());
        ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
        CFeatureUnit* unit = machine.FeatureUnit(2);
        ASSERT_EQ(machine.Device().SetVolume(unit, 1, -1280), STATUS_SUCCESS);
        // Looks into the simulated unit first, so an error in sending cannot be hidden by the same
        // error in reading. Volumes count in 1/256 dB, which makes -1280 a level of -5 dB; the
        // negative value also checks that the sign survives both ways.
        EXPECT_EQ(machine.Unit().Volume(2, 1), -1280);
        SHORT volume = 0;
        ASSERT_EQ(machine.Device().GetVolume(unit, 1, &volume), STATUS_SUCCESS);
        EXPECT_EQ(volume, -1280);
        ASSERT_EQ(machine.Device().SetMute(unit, 1), STATUS_SUCCESS);
        // Channel 0 is the master channel, where SetMute writes, whereas the volume above went to
        // channel 1.
        EXPECT_EQ(machine.Unit().Mute(2, 0), true);
        UCHAR mute = 0;
        ASSERT_EQ(machine.Device().GetMute(unit, &mute), STATUS_SUCCESS);
        EXPECT_EQ(mute, 1);
        // The start values differ from the expected ones, so an output that is never written shows
        // up.
        SHORT minimum = 0, maximum = 1;
        USHORT resolution = 0;
        ASSERT_EQ(machine.Device().GetVolumeRange(unit, 0, &minimum, &maximum, &resolution), STATUS_SUCCESS);
        EXPECT_EQ(minimum, -32512);  // 0x8100
        EXPECT_EQ(maximum, 0);
        // 256 steps of 1/256 dB, so the volume moves in whole decibels. Both class versions must
        // give the same three numbers although they ask for them differently.
        EXPECT_EQ(resolution, 256);
    }
}

TEST(RequestValuesTest, VolumeRangeWithoutASubrangeIsRefused) {
    AudioMachine machine;
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    ControlFault empty;
    empty.bRequest = 0x02;
    empty.action = ControlFault::Action::Replace;
    // The first two bytes count 0 subranges, yet a plausible one follows: minimum 0x8100, maximum
    // 0 and resolution 256. The count decides, so the driver must not use the bytes behind it.
    empty.data = {0, 0, 0x00, 0x81, 0, 0, 0, 1};
    machine.Unit().AddControlFault(empty);
    SHORT minimum = 5, maximum = 5;
    USHORT resolution = 5;
    EXPECT_EQ(machine.Device().GetVolumeRange(machine.FeatureUnit(2), 0, &minimum, &maximum, &resolution),
              STATUS_DEVICE_DATA_ERROR);
    // The output still holds what the caller put there: a refused answer writes nothing.
    EXPECT_EQ(minimum, 5);
}

// A selector answering no pin, or one past its inputs, has no selected input.
TEST(RequestValuesTest, SelectorPinOutsideItsInputs) {
    // Valid pins run from 1 to the number of inputs, so 0 lies just below and 5 just above the
    // four inputs.
    for (UCHAR pin : {0, 5}) {
        SCOPED_TRACE(int(pin));
        AudioMachine machine;
        ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
        ControlFault odd;
        odd.bmRequestType = 0xA1;
        // The selector's ID in the high byte with interface 0 in the low byte limits the fault to
        // reads of the selector; requests to the sources are not affected.
        odd.wIndex = kSelector << 8;
        odd.count = 0;
        odd.action = ControlFault::Action::Replace;
        odd.data = {pin};
        machine.Unit().AddControlFault(odd);
        ULONG hz = 0;
        // Each of these calls has to find the selected input first. Used unchecked as an index, a
        // pin of 0 or 5 would reach outside the selector's inputs.
        EXPECT_EQ(machine.Selector()->GetCurrentFrequency(&hz), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(machine.Selector()->SetFrequency(48000, TRUE), STATUS_NOT_SUPPORTED);
        EXPECT_FALSE(machine.Selector()->IsClockValid());
    }
}

// Frequency ranges of a clock source from its RANGE answer.
struct RangeCase {
    const char* name;
    std::vector<FrequencySubrange> range;
    // Limits handed to GetFrequencyRange: subranges outside them do not count towards lowest and
    // highest.
    ULONG lowLimit, highLimit;
    ULONG lowest, highest;
    // Rates to ask for one by one, each with the expected answer. This question takes no limits.
    std::vector<std::pair<ULONG, bool>> supported;
};

// Without subranges the outputs keep the start values of a minimum and maximum search, so lowest
// lies above highest. A span with resolution 0 counts towards the range but supports no single
// rate, not even its ends. In the stepped case 44100 + 3900 is 48000 and 37 steps give 188400; the
// next step, 192300, passes the maximum, so 192000 bounds the range without being supported. 40200
// is a whole step below the minimum. The limited case drops 32000 and 192000 from the range, yet
// both stay supported.
const RangeCase kRanges[] = {
    {"NoSubrange", {}, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, {{44100, false}, {48000, false}}},
    {"ContinuousWithoutResolution", {{44100, 48000, 0}}, 0, 0xFFFFFFFF, 44100, 48000, {{44100, false}, {48000, false}}},
    {"OneRate", {{48000, 48000, 0}}, 0, 0xFFFFFFFF, 48000, 48000, {{48000, true}, {44100, false}}},
    {"Stepped",
     {{44100, 192000, 3900}},
     0,
     0xFFFFFFFF,
     44100,
     192000,
     {{44100, true}, {48000, true}, {44100 + 37 * 3900, true}, {48001, false}, {192000, false}, {40200, false}}},
    {"Limited",
     {{32000, 32000, 0}, {44100, 44100, 0}, {96000, 96000, 0}, {192000, 192000, 0}},
     44100,
     96000,
     44100,
     96000,
     {{32000, true}, {192000, true}, {88200, false}}},
};

// The plain tests below share this name but not the fixture. The parameterised ones run under the
// prefix Subranges, so GoogleTest keeps the two apart.
class FrequencyRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(FrequencyRangeTest, RangeAndSupportFromTheSubranges) {
    const RangeCase& c = GetParam();
    UnitConfig config;
    config.clockSources[3].range = c.range;
    AudioMachine machine(config);
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    CClock* clock = machine.Clock(kInternal);
    machine.ClearRequests();
    ULONG lowest = 1, highest = 1;
    ASSERT_EQ(clock->GetFrequencyRange(&lowest, &highest, c.lowLimit, c.highLimit), STATUS_SUCCESS);
    EXPECT_EQ(lowest, c.lowest);
    EXPECT_EQ(highest, c.highest);
    // The range is read in two steps: a first request of 16 bytes yields the count, then one of
    // exactly the needed size. A subrange is three 4-byte numbers, so four of them take 2 + 12 * 4
    // = 50 bytes. The second request goes out even when the count is 0 and just 2 bytes are left
    // to read.
    const std::vector<Packet> expected = {GetRange(kFrequency, 0, kInternal, 16),
                                          GetRange(kFrequency, 0, kInternal, (USHORT)(2 + 12 * c.range.size()))};
    EXPECT_EQ(machine.ClassRequests(), expected);
    for (auto [hz, supported] : c.supported) {
        EXPECT_EQ(clock->IsFrequencySupported(hz), supported ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED) << hz;
    }
}

INSTANTIATE_TEST_SUITE_P(Subranges, FrequencyRangeTest, ::testing::ValuesIn(kRanges),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(FrequencyRangeTest, MoreSubrangesThanOneRequestCarries) {
    UnitConfig config;
    // The length field of a control request has 16 bits. 5461 subranges take 2 + 12 * 5461 = 65534
    // bytes and still fit; 5462 would take 65546, which would wrap around to 10.
    config.clockSources[3].range.assign(5462, {44100, 44100, 0});
    config.clockSources[3].range.back() = {32000, 32000, 0};  // past what can be read
    AudioMachine machine(config);
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    machine.ClearRequests();
    ULONG lowest = 0, highest = 0;
    ASSERT_EQ(machine.Clock(kInternal)->GetFrequencyRange(&lowest, &highest, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    // The 32000 in the last place was not read, and its absence is no error: the call succeeds
    // with what fits.
    EXPECT_EQ(lowest, 44100u);
    const std::vector<Packet> expected = {GetRange(kFrequency, 0, kInternal, 16),
                                          GetRange(kFrequency, 0, kInternal, 2 + 12 * 5461)};
    EXPECT_EQ(machine.ClassRequests(), expected);
}

TEST(FrequencyRangeTest, OnlySubrangesThatArrivedWholeAreUsed) {
    UnitConfig config;
    config.clockSources[3].range = {{44100, 44100, 0}, {48000, 48000, 0}, {192000, 192000, 0}};
    AudioMachine machine(config);
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    ControlFault cut;
    cut.bRequest = 0x02;
    cut.skip = 1;  // the second RANGE read comes 10 bytes short
    cut.action = ControlFault::Action::Short;
    // 28 of 38 bytes arrive. Behind the 2-byte count there is room for two whole subranges (24
    // bytes) and 2 bytes of the third, so 192000 must not be used although the count still says 3.
    cut.length = 2 + 12 * 3 - 10;
    machine.Unit().AddControlFault(cut);
    ULONG lowest = 0, highest = 0;
    ASSERT_EQ(machine.Clock(kInternal)->GetFrequencyRange(&lowest, &highest, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(highest, 48000u);
}

// The second RANGE answer arrives whole but counts one subrange fewer than the
// first: the last subrange is not used.
TEST(FrequencyRangeTest, OnlySubrangesTheSecondAnswerCountsAreUsed) {
    const std::vector<FrequencySubrange> range = {{44100, 44100, 0}, {48000, 48000, 0}, {192000, 192000, 0}};
    UnitConfig config;
    config.clockSources[3].range = range;
    AudioMachine machine(config);
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    ControlFault fewer;
    fewer.bRequest = 0x02;
    // Lets the first RANGE read pass with the true count of 3, so the two answers disagree.
    fewer.skip = 1;
    fewer.action = ControlFault::Action::Replace;
    // The count is now 2, low byte first, while the data of all three subranges follows. The
    // length alone would therefore let the third one through.
    fewer.data = {static_cast<UCHAR>(range.size() - 1), 0};
    for (const FrequencySubrange& subrange : range) {
        for (ULONG field : {subrange.min, subrange.max, subrange.res}) {
            // Writes the number low byte first, as USB sends it: 48000 is 0xBB80 and becomes 80 BB
            // 00 00.
            for (int shift = 0; shift < 32; shift += 8) fewer.data.push_back(static_cast<UCHAR>(field >> shift));
        }
    }
    CClock* clock = machine.Clock(kInternal);
    machine.Unit().AddControlFault(fewer);
    ULONG lowest = 0, highest = 0;
    ASSERT_EQ(clock->GetFrequencyRange(&lowest, &highest, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(lowest, 44100u);
    EXPECT_EQ(highest, 48000u);
    // Set again so that this call meets the smaller count as well. 192000 is present in the data
    // but lies beyond the count, so it is not supported; 48000, the last one counted, is.
    machine.Unit().AddControlFault(fewer);
    EXPECT_EQ(clock->IsFrequencySupported(192000), STATUS_NOT_SUPPORTED);
    machine.Unit().AddControlFault(fewer);
    EXPECT_EQ(clock->IsFrequencySupported(48000), STATUS_SUCCESS);
}

TEST(FrequencyRangeTest, RefusedRangeLeavesTheOutputs) {
    AudioMachine machine;
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    ControlFault stall;
    stall.bRequest = 0x02;
    machine.Unit().AddControlFault(stall);
    ULONG lowest = 1, highest = 2;
    EXPECT_EQ(machine.Clock(kInternal)->GetFrequencyRange(&lowest, &highest, 0, 0xFFFFFFFF), STATUS_UNSUCCESSFUL);
    // The two outputs start with different values, so the checks also notice if one was written
    // over the other.
    EXPECT_EQ(lowest, 1u);
    EXPECT_EQ(highest, 2u);
}

TEST(FrequencyRangeTest, SelectorCoversAllInputs) {
    UnitConfig config;
    // Puts the lowest rate on one input and the highest on another, so neither source alone could
    // give the expected range.
    config.clockSources[0].range = {{32000, 32000, 0}};    // 37
    config.clockSources[3].range = {{192000, 192000, 0}};  // 40
    AudioMachine machine(config);
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    ULONG lowest = 0, highest = 0;
    ASSERT_EQ(machine.Selector()->GetFrequencyRange(&lowest, &highest, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(lowest, 32000u);
    EXPECT_EQ(highest, 192000u);
    // 32000 comes from source 37, which is not the selected input: the selector answers for what
    // could be selected and not just for the present choice. 22050 is offered by none of the
    // inputs.
    EXPECT_EQ(machine.Selector()->IsFrequencySupported(32000), STATUS_SUCCESS);
    EXPECT_EQ(machine.Selector()->IsFrequencySupported(22050), STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace audiotest
