// The format tables per bus speed and direction, the rate checks and the
// supported rate range, and the clock selector's input list.
#include "usb/formattables.h"

#include "audiofixture.h"

#include <string>

namespace audiotest {
namespace {

using qtr5sim::DescriptorSite;

// The first tests read StreamFormatTable and PinDataRangeTable directly, without a unit. The later
// ones initialise an AudioMachine at a given bus speed and expect the device to hand out those
// same tables, and to check rates and report a range that agree with their rows. The last tests
// use units that lack a streaming interface or a clock selector, where a lookup has nothing to
// answer from. This array is in the order of the table rows, so a row's index gives its expected
// rate.
const ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

TEST(FormatTableTest, RowsAreWaveRangesOfOneDepthAtOneRate) {
    // Both arrays decay to a pointer to a pair of tables, playback and capture, so one loop can
    // index either family.
    for (const auto& family : {StreamFormatTable, PinDataRangeTable}) {
        for (int speed = 0; speed < 3; speed++) {
            for (int direction = 0; direction < 2; direction++) {
                const FormatTable& table = family[speed][direction];
                // Three depths at one rate make 3 rows, and three depths at six rates make 18.
                ASSERT_EQ(table.RowCount, speed == FormatTableFullSpeed ? 3u : 18u);
                for (ULONG i = 0; i < table.RowCount; i++) {
                    const KSDATARANGE_AUDIO& row = table.Rows[i];
                    // 88 is the size of KSDATARANGE_AUDIO: 64 bytes of KSDATARANGE and five ULONGs
                    // make 84, rounded up to the structure's 8-byte alignment.
                    EXPECT_EQ(row.DataRange.FormatSize, 88u);
                    EXPECT_EQ(row.DataRange.Flags, 0u);
                    EXPECT_EQ(row.DataRange.SampleSize, 0u);
                    EXPECT_EQ(row.DataRange.Reserved, 0u);
                    EXPECT_EQ(row.DataRange.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
                    EXPECT_EQ(row.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
                    EXPECT_EQ(row.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
                    // Bits-major: 16, 24, 32, each through the rates.
                    const ULONG rates = speed == FormatTableFullSpeed ? 1 : 6;
                    // Row 7 of an 18-row table: 7 / 6 is 1, so 24 bits, and 7 % 6 is 1, so 48000
                    // Hz. At full speed the divisor is 1 and row 2 is 32 bits at 44100 Hz.
                    EXPECT_EQ(row.MinimumBitsPerSample, 16 + 8 * (i / rates));
                    EXPECT_EQ(row.MaximumBitsPerSample, row.MinimumBitsPerSample);
                    EXPECT_EQ(row.MinimumSampleFrequency, kRates[i % rates]);
                    EXPECT_EQ(row.MaximumSampleFrequency, row.MinimumSampleFrequency);
                }
            }
        }
    }
}

// MaximumChannels of every row: {family, speed, direction, below 176400 Hz, from 176400 Hz}.
struct ChannelCase {
    const char* name;
    const FormatTable (*family)[2];
    FormatTableSpeed speed;
    int direction;
    ULONG lowRates;
    ULONG highRates;
};

// The pin rows hold the stream's count, capped at 20 for playback and 18 for capture. At high
// speed 32 channels thus become 20 or 18 below 176400 Hz, while the 16 from that rate up are under
// the cap and stay.
const ChannelCase kChannels[] = {
    {"StreamSuperPlayback", StreamFormatTable, FormatTableSuperSpeed, 0, 32, 32},
    {"StreamSuperCapture", StreamFormatTable, FormatTableSuperSpeed, 1, 32, 32},
    {"StreamHighPlayback", StreamFormatTable, FormatTableHighSpeed, 0, 32, 16},
    {"StreamHighCapture", StreamFormatTable, FormatTableHighSpeed, 1, 32, 16},
    {"StreamFullPlayback", StreamFormatTable, FormatTableFullSpeed, 0, 2, 2},
    {"StreamFullCapture", StreamFormatTable, FormatTableFullSpeed, 1, 2, 2},
    {"PinSuperPlayback", PinDataRangeTable, FormatTableSuperSpeed, 0, 20, 20},
    {"PinSuperCapture", PinDataRangeTable, FormatTableSuperSpeed, 1, 18, 18},
    {"PinHighPlayback", PinDataRangeTable, FormatTableHighSpeed, 0, 20, 16},
    {"PinHighCapture", PinDataRangeTable, FormatTableHighSpeed, 1, 18, 16},
    {"PinFullPlayback", PinDataRangeTable, FormatTableFullSpeed, 0, 2, 2},
    {"PinFullCapture", PinDataRangeTable, FormatTableFullSpeed, 1, 2, 2},
};

class ChannelCountTest : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelCountTest, ChannelsFollowTheRate) {
    const ChannelCase& c = GetParam();
    const FormatTable& table = c.family[c.speed][c.direction];
    for (ULONG i = 0; i < table.RowCount; i++) {
        const KSDATARANGE_AUDIO& row = table.Rows[i];
        // The full-speed tables hold 44100 Hz only, so their cases never reach highRates.
        EXPECT_EQ(row.MaximumChannels, row.MinimumSampleFrequency >= 176400 ? c.highRates : c.lowRates) << "row " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, ChannelCountTest, ::testing::ValuesIn(kChannels),
                         [](const ::testing::TestParamInfo<ChannelCase>& info) {
                             return std::string(info.param.name);
                         });

// The device's lookups answer the table of its bus speed.
struct SpeedCase {
    const char* name;
    Speed speed;
    FormatTableSpeed tables;
    // Rates to check, with the status expected for each. A rate is accepted only if the table of
    // the current speed has it: 48000 passes at the higher speeds' tables but is refused at full
    // speed.
    std::vector<std::pair<ULONG, NTSTATUS>> rates;
    ULONG lowest, highest;
};

const SpeedCase kSpeeds[] = {
    {"Super",
     Speed::Super,
     FormatTableSuperSpeed,
     {{44100, STATUS_SUCCESS},
      {192000, STATUS_SUCCESS},
      {22050, STATUS_INVALID_DEVICE_REQUEST},
      {200000, STATUS_INVALID_DEVICE_REQUEST}},
     44100,
     192000},
    {"High",
     Speed::High,
     FormatTableHighSpeed,
     {{192000, STATUS_SUCCESS}, {88200, STATUS_SUCCESS}, {22050, STATUS_INVALID_DEVICE_REQUEST}},
     44100,
     192000},
    {"Full",
     Speed::Full,
     FormatTableFullSpeed,
     {{44100, STATUS_SUCCESS}, {48000, STATUS_INVALID_DEVICE_REQUEST}, {22050, STATUS_INVALID_DEVICE_REQUEST}},
     44100,
     44100},
};

class SpeedTablesTest : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedTablesTest, LookupsRateChecksAndRange) {
    const SpeedCase& c = GetParam();
    AudioMachine machine(AtSpeed(c.speed));
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    CUsbAudioDevice& device = machine.Device();
    // The flag doubles as the table's second index: FALSE is 0, playback, and TRUE is 1, capture.
    for (BOOLEAN capture : {FALSE, TRUE}) {
        const KSDATARANGE_AUDIO* rows = nullptr;
        ULONG count = 0;
        ASSERT_EQ(device.GetStreamFormatTable(capture, &rows, &count), STATUS_SUCCESS);
        // Pointers are compared, not contents: the device must return the static rows themselves.
        EXPECT_EQ(rows, StreamFormatTable[c.tables][capture].Rows);
        EXPECT_EQ(count, StreamFormatTable[c.tables][capture].RowCount);
        ASSERT_EQ(device.GetPinDataRanges(capture, &rows, &count), STATUS_SUCCESS);
        EXPECT_EQ(rows, PinDataRangeTable[c.tables][capture].Rows);
        EXPECT_EQ(count, PinDataRangeTable[c.tables][capture].RowCount);
    }
    for (auto [rate, status] : c.rates) EXPECT_EQ(device.CheckSampleRate(rate), status) << rate;
    ULONG lowest = 0, highest = 0;
    ASSERT_EQ(device.GetSupportedRateRange(&lowest, &highest), STATUS_SUCCESS);
    EXPECT_EQ(lowest, c.lowest);
    EXPECT_EQ(highest, c.highest);
    // A null output pointer is refused. These calls come after the range checks because they reuse
    // highest as a spare output.
    EXPECT_EQ(device.GetSupportedRateRange(nullptr, &highest), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device.GetStreamFormatTable(TRUE, nullptr, &highest), STATUS_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Speeds, SpeedTablesTest, ::testing::ValuesIn(kSpeeds),
                         [](const ::testing::TestParamInfo<SpeedCase>& info) { return std::string(info.param.name); });

TEST(RateRangeTest, CaptureOnlyDeviceUsesTheCaptureTable) {
    UnitConfig config = CaptureOnlyUnit();
    AudioMachine machine(config);
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(machine.Device().GetPlaybackInterface(), nullptr);
    ASSERT_NE(machine.Device().GetCaptureInterface(), nullptr);
    // Interfaces 1 and 2 are both capture here, and the lookup gives the first. With no playback
    // interface, the range below can only come from the capture side.
    EXPECT_EQ(machine.Device().GetCaptureInterface()->InterfaceNumber, 1);
    ULONG lowest = 0, highest = 0;
    ASSERT_EQ(machine.Device().GetSupportedRateRange(&lowest, &highest), STATUS_SUCCESS);
    EXPECT_EQ(lowest, 44100u);
    EXPECT_EQ(highest, 192000u);
}

TEST(RateRangeTest, NoStreamingInterface) {
    UnitConfig config;
    config.midiFunction = false;
    config.interfaceAssociations = false;
    config = drivertest::Edited(config, [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
        // Byte 2 is the interface number, so 1 becomes 6 and 2 becomes 7. Only interface
        // descriptors are edited: whatever else names the streaming interfaces by their old
        // numbers no longer finds them. Associations name interfaces by number too, so they are
        // switched off above.
        if (site.type == USB_INTERFACE_DESCRIPTOR_TYPE && site.interfaceNumber > 0) bytes[2] += 5;
    });
    AudioMachine machine(config);
    // A function without streaming interfaces still initialises; it is the later queries that
    // fail.
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    ULONG lowest = 0, highest = 0;
    EXPECT_EQ(machine.Device().GetSupportedRateRange(&lowest, &highest), STATUS_INVALID_DEVICE_REQUEST);
    ULONG count = 7;
    EXPECT_EQ(machine.Device().GetClockSelectorInputs(&count), nullptr);
    // The preset 7 is still there: this lookup returns null without writing the count.
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(machine.Device().SelectClockSource(40, FALSE), STATUS_UNSUCCESSFUL);
}

TEST(ClockInputsTest, SelectorInputsInDescriptorOrder) {
    AudioMachine machine;
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    ULONG count = 0;
    PUCHAR inputs = machine.Device().GetClockSelectorInputs(&count);
    ASSERT_NE(inputs, nullptr);
    // The result is a pointer to count ID bytes in priority of the descriptor, so index 0 is clock
    // 40, matching the selector's GetSourceID(0).
    EXPECT_EQ(std::vector<UCHAR>(inputs, inputs + count), (std::vector<UCHAR>{40, 39, 38, 37}));
    EXPECT_EQ(machine.Device().GetClockSelectorInputs(nullptr), nullptr);
}

TEST(ClockInputsTest, NoSelector) {
    UnitConfig direct;
    direct.clockTopology = qtr5sim::ClockTopology::Direct;
    UnitConfig uac10;
    uac10.layout = qtr5sim::AudioClassLayout::Uac10;
    struct {
        UnitConfig config;
        // Null is returned in both cases, but the count differs: a 2.0 unit without a selector
        // reports 0, while on a 1.0 unit the count is left as the caller set it, at 7.
        ULONG count;
    } cases[] = {{direct, 0}, {uac10, 7}};
    for (const auto& c : cases) {
        AudioMachine machine(c.config);
        ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
        ULONG count = 7;
        EXPECT_EQ(machine.Device().GetClockSelectorInputs(&count), nullptr);
        EXPECT_EQ(count, c.count);
    }
}

}  // namespace
}  // namespace audiotest
