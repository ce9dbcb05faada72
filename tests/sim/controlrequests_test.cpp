// Audio Class requests answered from the unit's state, the requests it
// refuses, the request log and the control-request faults.
#include "unittestkit.h"

namespace qtr5sim::testing {
namespace {

// First argument of EntityRequest, choosing the direction. The log test shows what a set becomes
// on the wire: EntityRequest(kSet, kCur, 1, 0, 41, 1) has bmRequestType 0x21, wValue 0x0100,
// wIndex 41 << 8 and wLength 1.
constexpr bool kGet = true;
constexpr bool kSet = false;
// Audio Class 2.0 uses the same request code for reading and writing, so the direction comes from
// bmRequestType alone. The 1.0 rows further down use separate codes and spell their packets out
// with Packet.
constexpr UCHAR kCur = 0x01;
constexpr UCHAR kRange = 0x02;

// Leaves the configuration as it is, so Expect can call tweak without a null check.
void Default(UnitConfig&) {}

// One row of a request table. Each row runs against its own newly built unit, so a row that
// changes state cannot influence the rows after it.
struct RequestCase {
    const char* name;
    // A plain function pointer, so a lambda used here must not capture anything.
    void (*tweak)(UnitConfig&);
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    // Read for host-to-device rows alone; Expect ignores it when the setup packet asks for data.
    std::vector<UCHAR> sent;                   // host-to-device data
    std::optional<std::vector<UCHAR>> answer;  // nullopt: stalls; empty: accepted without data
};

// Builds the range answer for six discrete rates: a 16-bit count, then a minimum, maximum and step
// of four bytes each per rate. That is 2 + 6 * 12 = 74 bytes, the length the "range in full" row
// asks for.
std::vector<UCHAR> SixRates() {
    std::vector<UCHAR> block{6, 0};
    for (ULONG hz : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        // A single rate is written as a subrange whose minimum equals its maximum, with step 0.
        for (ULONG field : {hz, hz, 0u}) {
            std::vector<UCHAR> bytes = Le32(field);
            block.insert(block.end(), bytes.begin(), bytes.end());
        }
    }
    return block;
}

// Models an answer cut at wLength. A length beyond the input would pad with zeros, so callers pass
// one no longer than the block.
std::vector<UCHAR> Prefix(std::vector<UCHAR> bytes, size_t length) {
    bytes.resize(length);
    return bytes;
}

// Runs one row: builds the unit, sends the request in the direction its setup packet states, then
// compares the outcome with the three meanings of answer.
void Expect(const RequestCase& c) {
    // The assertions below are shared by all rows, so the trace is what tells a reader which row
    // failed.
    SCOPED_TRACE(c.name);
    UnitConfig config;
    // The tweak has to come before construction, because the unit takes its configuration through
    // the constructor.
    c.tweak(config);
    Qtr5Unit unit(config);
    Answer answer;
    // Bit 7 of bmRequestType set means device to host: 0xA1 and 0xA2 go to Get, 0x21 and 0x22 go
    // to Put.
    if (c.setup.bmRequestType & 0x80) {
        answer = Get(unit, c.setup);
    } else {
        answer.result = Put(unit, c.setup, c.sent);
    }
    if (!c.answer) {
        EXPECT_TRUE(answer.Stalled());
        return;
    }
    // A failed assertion leaves this helper but not the test, so the table loop goes on to the
    // next row. For an accepted set, data stays empty and matches the row's empty vector.
    ASSERT_TRUE(answer.Ok());
    EXPECT_EQ(answer.data, *c.answer);
}

TEST(ClockRequests, AnsweredOrRefused) {
    // wIndex carries the entity in its high byte and the interface in its low byte, so 40 << 8 | 1
    // names clock 40 on the wrong interface and stalls. A read longer than the block gets just the
    // block: 200 bytes asked, 74 returned. Control requests of the wrong length stall even when
    // the value would fit, as the three bytes of 44100 show.
    const RequestCase cases[] = {
        {"internal rate", Default, EntityRequest(kGet, kCur, 1, 0, 40, 4), {}, Le32(48000)},
        {"external rate", Default, EntityRequest(kGet, kCur, 1, 0, 37, 4), {}, Le32(48000)},
        {"range count first", Default, EntityRequest(kGet, kRange, 1, 0, 40, 16), {}, Prefix(SixRates(), 16)},
        {"range in full", Default, EntityRequest(kGet, kRange, 1, 0, 38, 74), {}, SixRates()},
        {"range asked too long", Default, EntityRequest(kGet, kRange, 1, 0, 40, 200), {}, SixRates()},
        {"no subranges",
         [](UnitConfig& c) { c.clockSources[3].range.clear(); },
         EntityRequest(kGet, kRange, 1, 0, 40, 16),
         {},
         std::vector<UCHAR>{0, 0}},
        {"internal valid", Default, EntityRequest(kGet, kCur, 2, 0, 40, 1), {}, std::vector<UCHAR>{1}},
        {"external unlocked",
         [](UnitConfig& c) { c.clockSources[0].valid = false; },
         EntityRequest(kGet, kCur, 2, 0, 37, 1),
         {},
         std::vector<UCHAR>{0}},
        {"no validity control",
         [](UnitConfig& c) { c.clockSources[3].validityControl = false; },
         EntityRequest(kGet, kCur, 2, 0, 40, 1),
         {},
         std::nullopt},
        {"set a listed rate", Default, EntityRequest(kSet, kCur, 1, 0, 40, 4), Le32(192000), std::vector<UCHAR>{}},
        {"set on an external clock", Default, EntityRequest(kSet, kCur, 1, 0, 39, 4), Le32(44100),
         std::vector<UCHAR>{}},
        {"set an unlisted rate", Default, EntityRequest(kSet, kCur, 1, 0, 40, 4), Le32(22050), std::nullopt},
        {"set with no subranges", [](UnitConfig& c) { c.clockSources[3].range.clear(); },
         EntityRequest(kSet, kCur, 1, 0, 40, 4), Le32(48000), std::nullopt},
        {"set on a stepped range",
         [](UnitConfig& c) {
             // Rates on this range are 44100 plus a multiple of 3900, so 44100 + 2 * 3900 = 51900
             // is accepted although no subrange names it.
             c.clockSources[3].range = {{44100, 192000, 3900}};
         },
         EntityRequest(kSet, kCur, 1, 0, 40, 4), Le32(44100 + 2 * 3900), std::vector<UCHAR>{}},
        {"set off the step",
         [](UnitConfig& c) {
             // 46000 lies between the limits but 1900 above the minimum, which is no multiple of
             // 3900, so being inside the range is not enough.
             c.clockSources[3].range = {{44100, 192000, 3900}};
         },
         EntityRequest(kSet, kCur, 1, 0, 40, 4), Le32(46000), std::nullopt},
        {"rate with 2 bytes", Default, EntityRequest(kGet, kCur, 1, 0, 40, 2), {}, std::nullopt},
        {"rate set with 3 bytes", Default, EntityRequest(kSet, kCur, 1, 0, 40, 3), {0x44, 0xAC, 0}, std::nullopt},
        {"validity set", Default, EntityRequest(kSet, kCur, 2, 0, 40, 1), {1}, std::nullopt},
        {"range set", Default, EntityRequest(kSet, kRange, 1, 0, 40, 14), std::vector<UCHAR>(14), std::nullopt},
        {"channel 1", Default, EntityRequest(kGet, kCur, 1, 1, 40, 4), {}, std::nullopt},
        {"unknown control", Default, EntityRequest(kGet, kCur, 3, 0, 40, 4), {}, std::nullopt},
        {"unknown entity", Default, EntityRequest(kGet, kCur, 1, 0, 42, 4), {}, std::nullopt},
        {"other interface", Default, Packet(0xA1, kCur, 0x0100, 40 << 8 | 1, 4), {}, std::nullopt},
        {"midi control interface", Default, Packet(0xA1, kCur, 0x0100, 40 << 8 | 3, 4), {}, std::nullopt},
        {"control interface numbered 2",
         [](UnitConfig& c) { c.firstInterface = 2; },
         Packet(0xA1, kCur, 0x0100, 40 << 8 | 2, 4),
         {},
         Le32(48000)},
        {"interface 0 below the first",
         [](UnitConfig& c) { c.firstInterface = 2; },
         Packet(0xA1, kCur, 0x0100, 40 << 8 | 0, 4),
         {},
         std::nullopt},
        {"uac2 has no endpoint controls", Default, Packet(0xA2, 0x81, 0x0100, 0x81, 3), {}, std::nullopt},
    };
    for (const RequestCase& c : cases) {
        Expect(c);
    }
}

TEST(ClockRequests, SelectorAnsweredOrRefused) {
    // Pins count from 1, so both 0 and one past the input count stall: 5 with the default four
    // inputs, 2 when the list holds one. With a direct clock there is no entity 41, and even a
    // well-formed read is refused.
    const RequestCase cases[] = {
        {"selected pin", Default, EntityRequest(kGet, kCur, 1, 0, 41, 1), {}, std::vector<UCHAR>{1}},
        {"select pin 4", Default, EntityRequest(kSet, kCur, 1, 0, 41, 1), {4}, std::vector<UCHAR>{}},
        {"pin 0", Default, EntityRequest(kSet, kCur, 1, 0, 41, 1), {0}, std::nullopt},
        {"pin 5", Default, EntityRequest(kSet, kCur, 1, 0, 41, 1), {5}, std::nullopt},
        {"pin 2 of one",
         [](UnitConfig& c) { c.selectorInputs = {40}; },
         EntityRequest(kSet, kCur, 1, 0, 41, 1),
         {2},
         std::nullopt},
        {"two bytes", Default, EntityRequest(kGet, kCur, 1, 0, 41, 2), {}, std::nullopt},
        {"range", Default, EntityRequest(kGet, kRange, 1, 0, 41, 8), {}, std::nullopt},
        {"no selector",
         [](UnitConfig& c) { c.clockTopology = ClockTopology::Direct; },
         EntityRequest(kGet, kCur, 1, 0, 41, 1),
         {},
         std::nullopt},
    };
    for (const RequestCase& c : cases) {
        Expect(c);
    }
}

// The unit's sample rate is the rate of whichever clock the selector points at, so it changes both
// when the pin moves and when the selected clock is set.
TEST(ClockRequests, RateFollowsTheSelectedClock) {
    UnitConfig config;
    config.clockSources[1].rate = 88200;  // ADAT, pin 3
    Qtr5Unit unit(config);
    EXPECT_EQ(unit.SampleRate(), 48000u);
    // No rate is sent here. Moving from pin 1 (clock 40, 48000) to pin 3 (clock 38, 88200) is
    // enough to change the rate.
    ASSERT_TRUE(Put(unit, EntityRequest(kSet, kCur, 1, 0, 41, 1), {3}).status == USBD_STATUS_SUCCESS);
    EXPECT_EQ(unit.SelectedClockPin(), 3);
    EXPECT_EQ(unit.SampleRate(), 88200u);
    // Addresses clock 38 because it is the selected one.
    ASSERT_TRUE(Put(unit, EntityRequest(kSet, kCur, 1, 0, 38, 4), Le32(96000)).status == USBD_STATUS_SUCCESS);
    EXPECT_EQ(unit.SampleRate(), 96000u);
    EXPECT_EQ(Get(unit, EntityRequest(kGet, kCur, 1, 0, 38, 4)).data, Le32(96000));
    EXPECT_EQ(unit.ClockRate(40), 48000u);  // the other clocks keep theirs

    // The setter's result says whether the clock accepted the change, and the validity control
    // must then report it to the host.
    EXPECT_TRUE(unit.SetClockValid(38, false));
    EXPECT_EQ(Get(unit, EntityRequest(kGet, kCur, 2, 0, 38, 1)).data, std::vector<UCHAR>{0});
    EXPECT_FALSE(unit.SetClockValid(40, false));  // the internal clock is always valid
    EXPECT_EQ(Get(unit, EntityRequest(kGet, kCur, 2, 0, 40, 1)).data, std::vector<UCHAR>{1});
}

// directClock holds an entity ID, not an index: 39 is clockSources[2]. Giving that clock a rate
// different from the 48000 default shows which clock was used.
TEST(ClockRequests, DirectClockDrivesTheRate) {
    UnitConfig config;
    config.clockTopology = ClockTopology::Direct;
    config.directClock = 39;
    config.clockSources[2].rate = 44100;
    Qtr5Unit unit(config);
    EXPECT_EQ(unit.SampleRate(), 44100u);
}

TEST(FeatureUnitRequests, AnsweredOrRefused) {
    auto masterVolumeOnly = [](UnitConfig& c) {
        // Each control takes two bits, mute in bits 0-1 and volume in bits 2-3, with 3 meaning
        // readable and writable. 0x0C is therefore volume without mute.
        c.featureMasterControls = 0x0000000C;
        c.featureChannelControls = 0;
    };
    // 0x04 sets the volume pair to 1, which is read-only: the get succeeds and the set stalls.
    auto readOnlyVolume = [](UnitConfig& c) { c.featureChannelControls = 0x04; };
    // The fourth EntityRequest argument is the channel, with 0 for the master; 32 is the last
    // channel and 33 stalls. The volume range is one subrange in signed little-endian units of
    // 1/256 dB: 0x8100 is -32512 (-127 dB), the maximum is 0 and the step 0x0100 is 1 dB.
    const RequestCase cases[] = {
        {"master mute", Default, EntityRequest(kGet, kCur, 1, 0, 2, 1), {}, std::vector<UCHAR>{0}},
        {"set master mute", Default, EntityRequest(kSet, kCur, 1, 0, 5, 1), {1}, std::vector<UCHAR>{}},
        {"mute value 2", Default, EntityRequest(kSet, kCur, 1, 0, 2, 1), {2}, std::nullopt},
        {"channel mute", Default, EntityRequest(kGet, kCur, 1, 1, 2, 1), {}, std::nullopt},
        {"channel volume", Default, EntityRequest(kGet, kCur, 2, 32, 2, 2), {}, std::vector<UCHAR>{0, 0}},
        {"volume range",
         Default,
         EntityRequest(kGet, kRange, 2, 1, 5, 8),
         {},
         std::vector<UCHAR>{1, 0, 0x00, 0x81, 0, 0, 0x00, 0x01}},
        {"volume range cut", Default, EntityRequest(kGet, kRange, 2, 1, 5, 2), {}, std::vector<UCHAR>{1, 0}},
        {"channel past the last", Default, EntityRequest(kGet, kCur, 2, 33, 2, 2), {}, std::nullopt},
        {"volume with 4 bytes", Default, EntityRequest(kGet, kCur, 2, 1, 2, 4), {}, std::nullopt},
        {"mute range", Default, EntityRequest(kGet, kRange, 1, 0, 2, 8), {}, std::nullopt},
        {"bass", Default, EntityRequest(kGet, kCur, 3, 0, 2, 1), {}, std::nullopt},
        {"map without mute", masterVolumeOnly, EntityRequest(kGet, kCur, 1, 0, 2, 1), {}, std::nullopt},
        {"map without channels", masterVolumeOnly, EntityRequest(kGet, kCur, 2, 1, 2, 2), {}, std::nullopt},
        {"read-only volume", readOnlyVolume, EntityRequest(kSet, kCur, 2, 1, 2, 2), {0, 0}, std::nullopt},
        {"read-only volume read", readOnlyVolume, EntityRequest(kGet, kCur, 2, 1, 2, 2), {}, std::vector<UCHAR>{0, 0}},
    };
    for (const RequestCase& c : cases) {
        Expect(c);
    }
}

// Checks that the two feature units and their channels keep separate state, and that what was
// written is what the host reads back.
TEST(FeatureUnitRequests, StateFollowsTheRequests) {
    Qtr5Unit unit;
    ASSERT_EQ(Put(unit, EntityRequest(kSet, kCur, 1, 0, 2, 1), {1}).status, USBD_STATUS_SUCCESS);
    ASSERT_EQ(Put(unit, EntityRequest(kSet, kCur, 2, 3, 2, 2), {0x18, 0xFC}).status, USBD_STATUS_SUCCESS);  // -1000
    // 0x8000 is -32768, below the minimum of -32512. The unit accepts the request and stores the
    // minimum instead of stalling.
    ASSERT_EQ(Put(unit, EntityRequest(kSet, kCur, 2, 4, 5, 2), {0x00, 0x80}).status, USBD_STATUS_SUCCESS);  // below min
    EXPECT_EQ(unit.Mute(2, 0), true);
    EXPECT_EQ(unit.Mute(5, 0), false);
    EXPECT_EQ(unit.Volume(2, 3), -1000);
    // Channel 4 was written on unit 5, so the same channel of unit 2 must still hold its default.
    EXPECT_EQ(unit.Volume(2, 4), 0);
    EXPECT_EQ(unit.Volume(5, 4), -32512);
    EXPECT_EQ(Get(unit, EntityRequest(kGet, kCur, 2, 3, 2, 2)).data, (std::vector<UCHAR>{0x18, 0xFC}));
    EXPECT_EQ(Get(unit, EntityRequest(kGet, kCur, 1, 0, 2, 1)).data, std::vector<UCHAR>{1});
}

TEST(TerminalRequests, ConnectorControl) {
    UnitConfig config;
    config.terminalConnectorControl = true;
    Qtr5Unit unit(config);
    // The connector answer is six bytes: a channel count, a four-byte channel map and a string
    // index. A connected terminal reports 32 channels.
    EXPECT_EQ(Get(unit, EntityRequest(kGet, kCur, 2, 0, 1, 6)).data, (std::vector<UCHAR>{32, 0, 0, 0, 0, 0}));
    // Disconnecting a terminal shows up to the host as a channel count of 0, not as a stall.
    EXPECT_TRUE(unit.SetTerminalConnected(6, false));
    EXPECT_EQ(Get(unit, EntityRequest(kGet, kCur, 2, 0, 6, 6)).data, (std::vector<UCHAR>{0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(Get(unit, EntityRequest(kGet, kCur, 2, 0, 6, 1)).Stalled());
    EXPECT_TRUE(Get(unit, EntityRequest(kGet, kCur, 1, 0, 6, 1)).Stalled());  // copy protect

    // Without the configuration flag the same request stalls, so a host sees the control just on
    // units that offer it.
    Qtr5Unit plain;
    EXPECT_TRUE(Get(plain, EntityRequest(kGet, kCur, 2, 0, 1, 6)).Stalled());
}

// A named function, so rows can use it directly as their tweak and the lambdas below can build on
// it.
void Uac1(UnitConfig& c) { c.layout = AudioClassLayout::Uac10; }

TEST(Uac1Requests, AnsweredOrRefused) {
    auto controlSize2 = [](UnitConfig& c) {
        Uac1(c);
        c.uac1ControlSize = 2;
        // Written low byte first, the bitmap is 03 02. Mute is bit 0 of the low byte, so the mute
        // read must still succeed with two-byte controls.
        c.uac1MasterControls = 0x0203;
    };
    auto noControls = [](UnitConfig& c) {
        Uac1(c);
        // With no control bytes there is no bitmap to declare mute, so the request is refused.
        c.uac1ControlSize = 0;
    };
    // Codes 0x81 to 0x84 read the current, minimum, maximum and step values, and 0x01 sets the
    // current one. The sample rate belongs to an endpoint here: recipient 0xA2 or 0x22, the
    // endpoint address in wIndex and a three-byte value, so 80 BB 00 is 48000. 22 56 00 is 22050,
    // which the unit does not list.
    const RequestCase cases[] = {
        {"volume cur", Uac1, Packet(0xA1, 0x81, 0x0201, 2 << 8, 2), {}, std::vector<UCHAR>{0, 0}},
        {"volume min", Uac1, Packet(0xA1, 0x82, 0x0201, 2 << 8, 2), {}, std::vector<UCHAR>{0x00, 0x81}},
        {"volume max", Uac1, Packet(0xA1, 0x83, 0x0201, 5 << 8, 2), {}, std::vector<UCHAR>{0, 0}},
        {"volume res", Uac1, Packet(0xA1, 0x84, 0x0200, 5 << 8, 2), {}, std::vector<UCHAR>{0x00, 0x01}},
        {"volume set", Uac1, Packet(0x21, 0x01, 0x0201, 2 << 8, 2), {0, 0xF0}, std::vector<UCHAR>{}},
        {"mute cur", Uac1, Packet(0xA1, 0x81, 0x0100, 2 << 8, 1), {}, std::vector<UCHAR>{0}},
        {"mute set", Uac1, Packet(0x21, 0x01, 0x0100, 2 << 8, 1), {1}, std::vector<UCHAR>{}},
        {"channel mute", Uac1, Packet(0xA1, 0x81, 0x0101, 2 << 8, 1), {}, std::nullopt},
        {"uac2 range code", Uac1, Packet(0xA1, 0x02, 0x0201, 2 << 8, 8), {}, std::nullopt},
        {"set min", Uac1, Packet(0x21, 0x02, 0x0201, 2 << 8, 2), {0, 0}, std::nullopt},
        {"two-byte controls", controlSize2, Packet(0xA1, 0x81, 0x0100, 2 << 8, 1), {}, std::vector<UCHAR>{0}},
        {"no control bytes", noControls, Packet(0xA1, 0x81, 0x0100, 2 << 8, 1), {}, std::nullopt},
        {"terminal", Uac1, Packet(0xA1, 0x81, 0x0100, 1 << 8, 1), {}, std::nullopt},
        {"no clocks", Uac1, EntityRequest(kGet, kCur, 1, 0, 40, 4), {}, std::nullopt},
        {"capture rate", Uac1, Packet(0xA2, 0x81, 0x0100, 0x81, 3), {}, std::vector<UCHAR>{0x80, 0xBB, 0x00}},
        {"playback rate", Uac1, Packet(0xA2, 0x81, 0x0100, 0x01, 3), {}, std::vector<UCHAR>{0x80, 0xBB, 0x00}},
        {"rate with 4 bytes", Uac1, Packet(0xA2, 0x81, 0x0100, 0x81, 4), {}, std::nullopt},
        {"rate of another endpoint", Uac1, Packet(0xA2, 0x81, 0x0100, 0x82, 3), {}, std::nullopt},
        {"set a listed rate", Uac1, Packet(0x22, 0x01, 0x0100, 0x81, 3), {0x44, 0xAC, 0x00}, std::vector<UCHAR>{}},
        {"set an unlisted rate", Uac1, Packet(0x22, 0x01, 0x0100, 0x81, 3), {0x22, 0x56, 0x00}, std::nullopt},
    };
    for (const RequestCase& c : cases) {
        Expect(c);
    }
}

// Both streaming endpoints share one rate: the set goes to the playback endpoint 0x01, and the
// read from the capture endpoint 0x81 must return the new value.
TEST(Uac1Requests, EndpointRateDrivesTheStreams) {
    UnitConfig config;
    Uac1(config);
    Qtr5Unit unit(config);
    ASSERT_EQ(Put(unit, Packet(0x22, 0x01, 0x0100, 0x01, 3), {0x00, 0x77, 0x01}).status, USBD_STATUS_SUCCESS);  // 96000
    EXPECT_EQ(unit.SampleRate(), 96000u);
    EXPECT_EQ(Get(unit, Packet(0xA2, 0x81, 0x0100, 0x81, 3)).data, (std::vector<UCHAR>{0x00, 0x77, 0x01}));
}

// Sends an accepted set, a cut range read, a refused read and a standard request, then checks that
// all four are logged in order.
TEST(RequestLog, KeepsEveryRequestAsAnswered) {
    Qtr5Unit unit;
    EXPECT_EQ(unit.Configuration(), 0);  // class requests need no configuration
    Put(unit, EntityRequest(kSet, kCur, 1, 0, 41, 1), {2});
    Get(unit, EntityRequest(kGet, kRange, 1, 0, 40, 16));
    Get(unit, EntityRequest(kGet, kCur, 1, 0, 99, 4));
    // Standard SET_CONFIGURATION with value 1, showing that the log is not limited to class
    // requests.
    Put(unit, Packet(0x00, 0x09, 1, 0, 0));

    std::vector<ControlRecord> log = unit.RequestLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].setup.bmRequestType, 0x21);
    EXPECT_EQ(log[0].setup.bRequest, 0x01);
    EXPECT_EQ(log[0].setup.wValue, 0x0100);
    EXPECT_EQ(log[0].setup.wIndex, 41 << 8);
    EXPECT_EQ(log[0].setup.wLength, 1);
    // For a set, the record holds the bytes the host sent; for a get, as in the next record, the
    // bytes that were returned after cutting to wLength.
    EXPECT_EQ(log[0].data, std::vector<UCHAR>{2});
    EXPECT_EQ(log[0].status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(log[1].data, Prefix(SixRates(), 16));
    EXPECT_EQ(log[1].actual, 16u);
    // A refused request still leaves a record, with the stall status and no data, so tests can see
    // what the host tried.
    EXPECT_EQ(log[2].status, USBD_STATUS_STALL_PID);
    EXPECT_TRUE(log[2].data.empty());
    EXPECT_EQ(log[3].setup.bRequest, 0x09);

    unit.ClearRequestLog();
    EXPECT_TRUE(unit.RequestLog().empty());
}

TEST(ControlFaults, RefuseShortenOrReplace) {
    Qtr5Unit unit;
    USB_DEFAULT_PIPE_SETUP_PACKET rate = EntityRequest(kGet, kCur, 1, 0, 40, 4);
    USB_DEFAULT_PIPE_SETUP_PACKET range = EntityRequest(kGet, kRange, 1, 0, 40, 74);

    // Fields left unset do not narrow the match. This fault fits any request with code 1 for
    // entity 40.
    ControlFault twice;
    twice.bRequest = kCur;
    twice.wIndex = 40 << 8;
    // One matching request passes, the next two stall and the fourth passes again. The read of
    // clock 39 in between does not match and must not use up the count, or the third read of clock
    // 40 would succeed.
    twice.skip = 1;
    twice.count = 2;
    unit.AddControlFault(twice);
    EXPECT_TRUE(Get(unit, rate).Ok());
    EXPECT_TRUE(Get(unit, rate).Stalled());
    EXPECT_TRUE(Get(unit, EntityRequest(kGet, kCur, 1, 0, 39, 4)).Ok());  // another entity
    EXPECT_TRUE(Get(unit, rate).Stalled());
    EXPECT_TRUE(Get(unit, rate).Ok());
    unit.ClearControlFaults();

    ControlFault shortAnswer;
    shortAnswer.bRequest = kRange;
    shortAnswer.action = ControlFault::Action::Short;
    // Ten bytes hold the count and two of the first subrange's three fields, so the answer ends
    // inside a subrange.
    shortAnswer.length = 10;
    // A count of 0 means no limit, which is why the read is repeated and cleared by hand
    // afterwards.
    shortAnswer.count = 0;
    unit.AddControlFault(shortAnswer);
    EXPECT_EQ(Get(unit, range).data, Prefix(SixRates(), 10));
    EXPECT_EQ(Get(unit, range).data, Prefix(SixRates(), 10));
    unit.ClearControlFaults();

    ControlFault huge;  // more subranges than a 16-bit wLength can carry
    huge.bRequest = kRange;
    huge.action = ControlFault::Action::Replace;
    // The count 0x1770 is 6000, and 2 + 6000 * 12 = 72002 bytes is above 65535. The 16 bytes fill
    // the request exactly.
    huge.data = {0x70, 0x17, 0x44, 0xAC, 0, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0, 0, 0};
    unit.AddControlFault(huge);
    EXPECT_EQ(Get(unit, EntityRequest(kGet, kRange, 1, 0, 40, 16)).data, huge.data);
    // No count was set, so the fault covered one request and the second read gets the real answer.
    EXPECT_EQ(Get(unit, EntityRequest(kGet, kRange, 1, 0, 40, 16)).data, Prefix(SixRates(), 16));

    ControlFault forever;
    // Matching on the direction and entity blocks every set of clock 38 while reads of it stay
    // unaffected.
    forever.bmRequestType = 0x21;
    forever.wIndex = 38 << 8;
    forever.count = 0;
    unit.AddControlFault(forever);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Put(unit, EntityRequest(kSet, kCur, 1, 0, 38, 4), Le32(44100)).status, USBD_STATUS_STALL_PID);
    }
    // A stalled set must leave the clock at its old rate.
    EXPECT_EQ(unit.ClockRate(38), 48000u);
}

}  // namespace
}  // namespace qtr5sim::testing
