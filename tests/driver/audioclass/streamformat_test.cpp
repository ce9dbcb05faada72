// Alternate settings chosen for stream formats, the stream format set on the
// device (clock, interface, pipes, bus channels, transfer size), the Audio
// Class 1.0 capture-rate question, and the match of requested format ranges.
#include "usb/formattables.h"

#include "audiofixture.h"

#include <mmreg.h>

#include <string>

namespace audiotest {
namespace {

using qtr5sim::AudioClassLayout;
using qtr5sim::DescriptorSite;
using qtr5sim::StreamAltFormat;

// Preloaded into the outputs before a call. A case that expects this value back proves that a
// refused request leaves the caller's variables unwritten.
constexpr ULONG kUntouched = 0xDEAD;

// Each entry is the subslot size in bytes and the valid bits, so {4, 24} means 24 bits in a 32-bit
// container. Entries become alternate settings 1, 2 and so on in list order; setting 0 is the one
// without a stream.
UnitConfig WithFormats(std::vector<StreamAltFormat> formats, UnitConfig config = {}) {
    config.altFormats = std::move(formats);
    return config;
}

// Takes the config by value, so a helper such as AtSpeed can be nested inside it and the caller's
// copy stays as it was.
UnitConfig Layout10(UnitConfig config = {}) {
    config.layout = AudioClassLayout::Uac10;
    return config;
}

// Edits the AS_GENERAL of one capture alternate setting.
UnitConfig EditCaptureGeneral(UnitConfig config, int alternate, std::function<void(std::vector<UCHAR>&)> change) {
    // Captures by value, so the edit stays valid even if it runs after this function has returned.
    // In the Audio Class 2.0 AS_GENERAL that the cases below edit, byte 5 is the format type, byte
    // 6 the low byte of the format bitmap (bit 0 PCM, bit 1 PCM8, bit 2 float) and byte 10 the
    // channel count.
    return drivertest::Edited(config, [=](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
        // Interface 2 is the capture stream and interface 1 the playback stream. Type 0x24 is a
        // class-specific interface descriptor; without the check on the alternate, the change
        // would hit every capture setting.
        if (site.interfaceNumber == 2 && site.alternate == alternate && site.type == 0x24 && site.subtype == 1)
            change(bytes);
    });
}

struct ChoiceCase {
    const char* name;
    UnitConfig config;
    USHORT tag;
    ULONG channels, bits, rate;
    // With the default layout, a rate that the speed does not offer gives
    // STATUS_INVALID_DEVICE_REQUEST, while a valid rate with no passing setting gives
    // STATUS_NOT_SUPPORTED. The 1.0 layout answers STATUS_NOT_SUPPORTED for an unlisted rate too.
    NTSTATUS status;
    // The container is counted in bits. An exact match reports the channels asked for, a nearest
    // match those of the setting, and a refused case expects kUntouched in all three.
    ULONG alternate, channelsOut, containerOut;
};

// The default unit offers 32-channel settings 1, 2 and 3 with containers of 16, 24 and 32 bits. An
// exact match on valid bits, for stereo or for all channels, wins. Failing that, the largest
// container wins, and between equal ones the later setting. So stereo at 24 bits takes setting 2
// here, but with only 16 and 32 bits on offer it takes the 32-bit one and reports 32 channels. A
// rate or channel count of zero succeeds with setting 0 and container 0.
const ChoiceCase kChoices[] = {
    {"StereoFromAWiderSetting", {}, WAVE_FORMAT_PCM, 2, 24, 48000, STATUS_SUCCESS, 2, 2, 24},
    {"AllChannels", {}, WAVE_FORMAT_PCM, 32, 32, 96000, STATUS_SUCCESS, 3, 32, 32},
    {"TwentyFourBitsInFourByteSubslots", WithFormats({{4, 24}}), WAVE_FORMAT_PCM, 2, 24, 48000, STATUS_SUCCESS, 1, 2,
     32},
    {"NearestHasTheLargerContainer", WithFormats({{2, 16}, {4, 32}}), WAVE_FORMAT_PCM, 2, 24, 48000, STATUS_SUCCESS, 2,
     32, 32},
    {"NearestHasTheLargerContainerInAnyOrder", WithFormats({{4, 32}, {2, 16}}), WAVE_FORMAT_PCM, 2, 24, 48000,
     STATUS_SUCCESS, 1, 32, 32},
    {"TiesGoToTheLaterSetting", WithFormats({{4, 32}, {4, 32}}), WAVE_FORMAT_PCM, 2, 24, 48000, STATUS_SUCCESS, 2, 32,
     32},
    {"MoreChannelsInSmallerContainersDoNotWin",
     EditCaptureGeneral(WithFormats({{4, 32}, {2, 16}}), 2, [](std::vector<UCHAR>& g) { g[10] = 34; }), WAVE_FORMAT_PCM,
     2, 24, 48000, STATUS_SUCCESS, 1, 32, 32},
    {"RateOutsideTheTable",
     {},
     WAVE_FORMAT_PCM,
     2,
     24,
     22050,
     STATUS_INVALID_DEVICE_REQUEST,
     kUntouched,
     kUntouched,
     kUntouched},
    {"ZeroRateIsAlternateSetting0", {}, WAVE_FORMAT_PCM, 2, 24, 0, STATUS_SUCCESS, 0, 2, 0},
    {"ZeroChannelsIsAlternateSetting0", {}, WAVE_FORMAT_PCM, 0, 24, 48000, STATUS_SUCCESS, 0, 0, 0},
    {"FloatAgainstPcmSettings",
     {},
     WAVE_FORMAT_IEEE_FLOAT,
     2,
     32,
     48000,
     STATUS_NOT_SUPPORTED,
     kUntouched,
     kUntouched,
     kUntouched},
    {"EightBitsNeedPcm8", WithFormats({{1, 8}}), WAVE_FORMAT_PCM, 2, 8, 48000, STATUS_NOT_SUPPORTED, kUntouched,
     kUntouched, kUntouched},
    {"EightBitsWithPcm8", EditCaptureGeneral(WithFormats({{1, 8}}), 1, [](std::vector<UCHAR>& g) { g[6] = 0x02; }),
     WAVE_FORMAT_PCM, 2, 8, 48000, STATUS_SUCCESS, 1, 2, 8},
    {"PcmAndFloatTogetherPassNothing",
     EditCaptureGeneral(WithFormats({{4, 32}}), 1, [](std::vector<UCHAR>& g) { g[6] = 0x05; }), WAVE_FORMAT_IEEE_FLOAT,
     2, 32, 48000, STATUS_NOT_SUPPORTED, kUntouched, kUntouched, kUntouched},
    {"FloatSetting", EditCaptureGeneral(WithFormats({{4, 32}}), 1, [](std::vector<UCHAR>& g) { g[6] = 0x04; }),
     WAVE_FORMAT_IEEE_FLOAT, 2, 32, 48000, STATUS_NOT_SUPPORTED, kUntouched, kUntouched, kUntouched},
    {"NotTypeI", EditCaptureGeneral(WithFormats({{4, 32}}), 1, [](std::vector<UCHAR>& g) { g[5] = 2; }),
     WAVE_FORMAT_PCM, 2, 32, 48000, STATUS_NOT_SUPPORTED, kUntouched, kUntouched, kUntouched},
    {"SettingWithoutFormatTypeIsSkipped",
     drivertest::Edited({},
                        [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
                            // Drops the format type descriptor of capture setting 3, the only one
                            // with 32 bits. The request then falls back to setting 2, the largest
                            // container left, and reports 24.
                            if (site.interfaceNumber == 2 && site.alternate == 3 && site.type == 0x24 &&
                                site.subtype == 2)
                                bytes.clear();
                        }),
     WAVE_FORMAT_PCM, 32, 32, 48000, STATUS_SUCCESS, 2, 32, 24},
    // The settings carry 32 channels, so 16 is no exact match.
    {"HighSpeedTopRate", AtSpeed(Speed::High), WAVE_FORMAT_PCM, 16, 32, 192000, STATUS_SUCCESS, 3, 32, 32},
    {"FullSpeedOnly44100", AtSpeed(Speed::Full), WAVE_FORMAT_PCM, 2, 16, 48000, STATUS_INVALID_DEVICE_REQUEST,
     kUntouched, kUntouched, kUntouched},
    {"FullSpeedStereo", AtSpeed(Speed::Full), WAVE_FORMAT_PCM, 2, 16, 44100, STATUS_SUCCESS, 1, 2, 16},
    {"Uac10Exact", Layout10(), WAVE_FORMAT_PCM, 32, 24, 96000, STATUS_SUCCESS, 2, 32, 24},
    {"Uac10StereoIsNeverExact", Layout10(), WAVE_FORMAT_PCM, 2, 16, 96000, STATUS_SUCCESS, 3, 32, 32},
    {"Uac10RateNotListed", Layout10(), WAVE_FORMAT_PCM, 32, 24, 22050, STATUS_NOT_SUPPORTED, kUntouched, kUntouched,
     kUntouched},
    {"Uac10SingleRate",
     [] {
         // A list of one rate: 48000 must be refused although the default list of this layout
         // accepts it.
         UnitConfig c = Layout10();
         c.uac1Rates = {44100};
         c.uac1Rate = 44100;
         return c;
     }(),
     WAVE_FORMAT_PCM, 32, 16, 48000, STATUS_NOT_SUPPORTED, kUntouched, kUntouched, kUntouched},
    {"Uac10ContinuousRange",
     [] {
         // A rate count of zero in byte 7 turns the list into a continuous range, so the two
         // entries are read as lowest and highest rate. 88200 is not listed but lies between 44100
         // and 96000, and therefore passes.
         UnitConfig c = Layout10();
         c.uac1Rates = {44100, 96000};
         return drivertest::Edited(c, [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
             if (site.type == 0x24 && site.subtype == 2 && (site.interfaceNumber == 1 || site.interfaceNumber == 2)) {
                 bytes[7] = 0;
             }
         });
     }(),
     WAVE_FORMAT_PCM, 32, 16, 88200, STATUS_SUCCESS, 1, 32, 16},
    {"Uac10FloatTagIsNeverChosen",
     drivertest::Edited(Layout10(),
                        [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
                            // Byte 5 is the low byte of the 1.0 format tag, and 3 is IEEE float.
                            // Every capture setting gets it, yet a matching float request is still
                            // refused.
                            if (site.interfaceNumber == 2 && site.type == 0x24 && site.subtype == 1) bytes[5] = 3;
                        }),
     WAVE_FORMAT_IEEE_FLOAT, 32, 32, 48000, STATUS_NOT_SUPPORTED, kUntouched, kUntouched, kUntouched},
};

// The fixture holds nothing, because each case builds its own machine from its config.
class ChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoiceTest, ChoosesTheSettingOfTheFormat) {
    const ChoiceCase& c = GetParam();
    AudioMachine machine(c.config);
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    StreamingInterfaceRecord* capture = machine.Device().GetCaptureInterface();
    ULONG alternate = kUntouched, channels = kUntouched, container = kUntouched;
    // The machine is started first, since the choice works on the descriptors and speed of a
    // running device.
    EXPECT_EQ(machine.Device().ChooseAlternateSetting(capture, c.tag, c.channels, c.bits, c.rate, &channels, &container,
                                                      &alternate),
              c.status);
    EXPECT_EQ(alternate, c.alternate);
    EXPECT_EQ(channels, c.channelsOut);
    EXPECT_EQ(container, c.containerOut);

    // IsFormatSupported answers the same without the alternate setting.
    channels = container = kUntouched;
    // Both outputs were reset just before, so values left by the first call cannot make these
    // checks pass.
    EXPECT_EQ(machine.Device().IsFormatSupported(TRUE, c.tag, c.channels, c.bits, c.rate, &channels, &container),
              c.status);
    EXPECT_EQ(channels, c.channelsOut);
    // All three outputs are optional: the status has to be the same when none is wanted.
    EXPECT_EQ(
        machine.Device().ChooseAlternateSetting(capture, c.tag, c.channels, c.bits, c.rate, nullptr, nullptr, nullptr),
        c.status);
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Formats, ChoiceTest, ::testing::ValuesIn(kChoices),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// A plain TEST may share this suite name, because the parameterized cases register under the
// prefix as Formats/ChoiceTest. The unit here has no playback interface, so every request for that
// direction, or with a null record, is an invalid parameter rather than an unsupported format.
TEST(ChoiceTest, MissingDirection) {
    UnitConfig config = CaptureOnlyUnit();
    AudioMachine machine(config);
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    ULONG channels = 0, container = 0, bytes = 0;
    EXPECT_EQ(machine.Device().IsFormatSupported(FALSE, WAVE_FORMAT_PCM, 2, 16, 48000, &channels, &container),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(machine.Device().SetFormat(FALSE, WAVE_FORMAT_PCM, 2, 16, 48000, 4, &channels, &container, &bytes),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(
        machine.Device().ChooseAlternateSetting(nullptr, WAVE_FORMAT_PCM, 2, 16, 48000, nullptr, nullptr, nullptr),
        STATUS_INVALID_PARAMETER);
}

// The Audio Class 1.0 capture-rate question: asked when the endpoint has no
// sampling-frequency control, with the setting selected only for the question.
UnitConfig Uac10CaptureWithoutFrequencyControl(ULONG deviceRate) {
    UnitConfig config = Layout10();
    // Without the control the host cannot set the rate of the endpoint, so the driver has to ask
    // which rate it runs at.
    config.uac1EndpointFrequencyControl = false;
    // The rate the unit gives as its answer; a request for any other rate must fail.
    config.uac1Rate = deviceRate;
    return config;
}

// A class request to an endpoint, device to host (0xA2), GET_CUR (0x81), for the
// sampling-frequency control (0x01 in the high byte of the value) of IN endpoint 0x81. The rate is
// three bytes long.
const Packet kAskRate = {0xA2, 0x81, 0x0100, 0x0081, 3};

TEST(CaptureRateTest, AskedWithTheSettingSelectedAndLeftAfterwards) {
    AudioMachine machine(Uac10CaptureWithoutFrequencyControl(48000));
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    // Forgets the traffic of the start, so the exact lists below hold only what the question
    // itself causes.
    machine.ClearRequests();
    ULONG channels = 0, container = 0;
    ASSERT_EQ(machine.Device().IsFormatSupported(TRUE, WAVE_FORMAT_PCM, 32, 24, 48000, &channels, &container),
              STATUS_SUCCESS);
    EXPECT_EQ(container, 24u);
    // Alternate setting 1 (16 bits) passes too and is asked first.
    EXPECT_EQ(machine.ClassRequests(), (std::vector<Packet>{kAskRate, kAskRate}));
    // Pairs of interface and alternate setting. Each question selects its setting, asks, and
    // returns to 0 before the next one. Setting 2 is an exact match for 24 bits, so setting 3 is
    // never selected.
    EXPECT_EQ(machine.InterfaceSelections(), (std::vector<std::pair<USHORT, USHORT>>{{2, 1}, {2, 0}, {2, 2}, {2, 0}}));
    StreamingInterfaceRecord* capture = machine.Device().GetCaptureInterface();
    EXPECT_EQ(capture->CurrentAlternateSetting, 0u);
    EXPECT_EQ(capture->DataPipe, nullptr);
    // The record above is the driver's view and this is the unit's own; both must be back at 0, or
    // an idle interface would keep its bandwidth.
    EXPECT_EQ(machine.Unit().AlternateSetting(2), 0);
}

TEST(CaptureRateTest, ADifferentRateExcludesEverySetting) {
    AudioMachine machine(Uac10CaptureWithoutFrequencyControl(48000));
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    machine.ClearRequests();
    EXPECT_EQ(machine.Device().IsFormatSupported(TRUE, WAVE_FORMAT_PCM, 32, 24, 96000, nullptr, nullptr),
              STATUS_NOT_SUPPORTED);
    // No setting matches, so the search does not end early: all three are asked, and each answers
    // 48000 against the 96000 wanted.
    EXPECT_EQ(machine.ClassRequests().size(), 3u);
    EXPECT_EQ(machine.Unit().AlternateSetting(2), 0);
}

TEST(CaptureRateTest, RefusedOrShortAnswersExclude) {
    // A stalled request and a truncated one must have the same effect: a rate that cannot be read
    // counts as no match.
    for (auto action : {qtr5sim::ControlFault::Action::Stall, qtr5sim::ControlFault::Action::Short}) {
        AudioMachine machine(Uac10CaptureWithoutFrequencyControl(48000));
        ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
        qtr5sim::ControlFault fault;
        fault.bmRequestType = 0xA2;
        fault.count = 0;
        fault.action = action;
        // One byte less than the three-byte rate, so the short answer cannot be taken for a whole
        // one.
        fault.length = 2;
        // Added after the start, so only the question meets the fault.
        machine.Unit().AddControlFault(fault);
        EXPECT_EQ(machine.Device().IsFormatSupported(TRUE, WAVE_FORMAT_PCM, 32, 24, 48000, nullptr, nullptr),
                  STATUS_NOT_SUPPORTED);
        // A failed question must also put the interface back to setting 0.
        EXPECT_EQ(machine.Device().GetCaptureInterface()->CurrentAlternateSetting, 0u);
    }
}

TEST(CaptureRateTest, NotAskedWithAFrequencyControlOrForPlayback) {
    UnitConfig withControl = Layout10();
    withControl.uac1Rate = 44100;  // would exclude 48000 if it were asked
    // Each case lacks one of the two conditions for asking. The first has the frequency control;
    // the second lacks it but is playback. Both units hold 44100, so a question would wrongly
    // exclude the 48000 requested.
    struct {
        UnitConfig config;
        BOOLEAN capture;
    } cases[] = {{withControl, TRUE}, {Uac10CaptureWithoutFrequencyControl(44100), FALSE}};
    for (const auto& c : cases) {
        AudioMachine machine(c.config);
        ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
        machine.ClearRequests();
        EXPECT_EQ(machine.Device().IsFormatSupported(c.capture, WAVE_FORMAT_PCM, 32, 24, 48000, nullptr, nullptr),
                  STATUS_SUCCESS);
        // Success alone would not prove the point; the empty list shows that nothing was asked.
        EXPECT_TRUE(machine.ClassRequests().empty());
    }
}

TEST(CaptureRateTest, AStreamingInterfaceIsNotSwitchedToAsk) {
    AudioMachine machine(Uac10CaptureWithoutFrequencyControl(48000));
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    ULONG channels = 0, container = 0, bytes = 0;
    // Opens the 32-bit stream first, so setting 3 is in use when the question comes.
    ASSERT_EQ(machine.Device().SetFormat(TRUE, WAVE_FORMAT_PCM, 32, 32, 48000, 4, &channels, &container, &bytes),
              STATUS_SUCCESS);
    StreamingInterfaceRecord* capture = machine.Device().GetCaptureInterface();
    ASSERT_EQ(capture->CurrentAlternateSetting, 3u);
    // Kept for comparison at the end: the same pointer afterwards shows that the pipe of the
    // running stream was not replaced.
    PUSBD_PIPE_INFORMATION pipe = capture->DataPipe;
    ASSERT_NE(pipe, nullptr);
    machine.ClearRequests();
    // Only the running setting can be asked; it is the nearest for 24 bits.
    ASSERT_EQ(machine.Device().IsFormatSupported(TRUE, WAVE_FORMAT_PCM, 32, 24, 48000, &channels, &container),
              STATUS_SUCCESS);
    // An idle interface answers 24 for the same request, through setting 2. Asking that setting
    // would mean switching away from the running one, so the 32-bit container of setting 3 is the
    // answer here.
    EXPECT_EQ(container, 32u);
    EXPECT_TRUE(machine.InterfaceSelections().empty());
    EXPECT_EQ(machine.ClassRequests(), (std::vector<Packet>{kAskRate}));
    EXPECT_EQ(capture->DataPipe, pipe);
    EXPECT_EQ(machine.Unit().AlternateSetting(2), 3);
}

// SetFormat: what reaches the device and what the stream gets to know.
struct SetFormatCase {
    const char* name;
    UnitConfig config;
    BOOLEAN capture;
    // The packets count how many maximum-size packets one transfer holds.
    ULONG channels, bits, rate, packets;
    // busChannels is what travels on the wire and can exceed the request, unlike the channel count
    // that ChooseAlternateSetting reports for an exact match.
    ULONG alternate, busChannels, container, transferBytes;
};

// The transfer size is the packet size of the speed times the packets: 1024 at Super, 512 at High
// and 64 at Full, so four Super Speed packets give 4096 bytes whatever the format. At High Speed,
// setting 3 carries 32 channels at 96000 but only 16 at 176400. A stereo request gets 32 bus
// channels at Super Speed and 2 at Full Speed.
const SetFormatCase kSetFormats[] = {
    {"SuperSpeedStereo", AtSpeed(Speed::Super), FALSE, 2, 24, 48000, 4, 2, 32, 24, 1024 * 4},
    {"SuperSpeedTwentyFourInFourBytes", WithFormats({{4, 24}}, AtSpeed(Speed::Super)), TRUE, 2, 24, 48000, 3, 1, 32, 32,
     1024 * 3},
    {"HighSpeedLowRate", AtSpeed(Speed::High), TRUE, 2, 32, 96000, 8, 3, 32, 32, 512 * 8},
    {"HighSpeedHighRate", AtSpeed(Speed::High), TRUE, 16, 32, 176400, 8, 3, 16, 32, 512 * 8},
    {"FullSpeed", AtSpeed(Speed::Full), FALSE, 2, 16, 44100, 2, 1, 2, 16, 64 * 2},
    {"Uac10", Layout10(AtSpeed(Speed::High)), FALSE, 32, 16, 44100, 6, 1, 32, 16, 512 * 6},
};

class SetFormatTest : public ::testing::TestWithParam<SetFormatCase> {};

TEST_P(SetFormatTest, SelectsTheSettingAndReportsTheBus) {
    const SetFormatCase& c = GetParam();
    AudioMachine machine(c.config);
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    machine.ClearRequests();
    ULONG channels = 0, container = 0, bytes = 0;
    ASSERT_EQ(machine.Device().SetFormat(c.capture, WAVE_FORMAT_PCM, c.channels, c.bits, c.rate, c.packets, &channels,
                                         &container, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(channels, c.busChannels);
    EXPECT_EQ(container, c.container);
    EXPECT_EQ(bytes, c.transferBytes);

    StreamingInterfaceRecord* record =
        c.capture ? machine.Device().GetCaptureInterface() : machine.Device().GetPlaybackInterface();
    const UCHAR number = c.capture ? 2 : 1;
    EXPECT_EQ(record->CurrentAlternateSetting, c.alternate);
    EXPECT_EQ(machine.Unit().AlternateSetting(number), c.alternate);
    ASSERT_NE(record->DataPipe, nullptr);
    // Bit 7 of the endpoint address marks the direction to the host, so capture uses 0x81 and
    // playback 0x01.
    EXPECT_EQ(record->DataPipe->EndpointAddress, c.capture ? 0x81 : 0x01);
    // With the 2.0 layout the rate belongs to a clock, not to the endpoint. The one-byte clock
    // selector 41 is read first, then the four-byte rate is written to clock source 40.
    if (c.config.layout == AudioClassLayout::Uac20) {
        EXPECT_EQ(machine.ClassRequests(), (std::vector<Packet>{GetCur(0x01, 0, 41, 1), SetCur(0x01, 0, 40, 4)}));
        EXPECT_EQ(machine.Unit().ClockRate(40), c.rate);
    } else {
        // The 1.0 layout has no clock entities, and no class request to the endpoint is expected
        // either.
        EXPECT_TRUE(machine.ClassRequests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SetFormatTest, ::testing::ValuesIn(kSetFormats),
                         [](const ::testing::TestParamInfo<SetFormatCase>& info) {
                             return std::string(info.param.name);
                         });

// Opens a stream first, so that there is a setting and a pipe to give up. A rate of zero then
// clears both and reports zero bytes and a zero container.
TEST(SetFormatTest, RateZeroClosesTheDirection) {
    AudioMachine machine;
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    ULONG channels = 0, container = 0, bytes = 0;
    ASSERT_EQ(machine.Device().SetFormat(TRUE, WAVE_FORMAT_PCM, 32, 32, 48000, 4, &channels, &container, &bytes),
              STATUS_SUCCESS);
    machine.ClearRequests();
    ASSERT_EQ(machine.Device().SetFormat(TRUE, WAVE_FORMAT_PCM, 32, 32, 0, 4, &channels, &container, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(machine.Device().GetCaptureInterface()->CurrentAlternateSetting, 0u);
    EXPECT_EQ(machine.Device().GetCaptureInterface()->DataPipe, nullptr);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(container, 0u);
    EXPECT_EQ(machine.Unit().AlternateSetting(2), 0);
    // Closing leaves the clock alone: it is shared, and the other direction may still depend on
    // it.
    EXPECT_TRUE(machine.ClassRequests().empty());
}

TEST(SetFormatTest, TheClockIsSetOncePerRate) {
    AudioMachine machine;
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    machine.ClearRequests();
    // Both directions run from the same clock. The second call finds 96000 already set and sends
    // neither the selector read nor the rate.
    for (BOOLEAN capture : {TRUE, FALSE}) {
        ASSERT_EQ(machine.Device().SetFormat(capture, WAVE_FORMAT_PCM, 2, 24, 96000, 4, nullptr, nullptr, nullptr),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(machine.ClassRequests(), (std::vector<Packet>{GetCur(0x01, 0, 41, 1), SetCur(0x01, 0, 40, 4)}));
}

TEST(SetFormatTest, RefusedClockLeavesTheInterface) {
    UnitConfig config;
    // Lowest rate, highest rate and step: this clock source now takes 44100 only and refuses
    // 48000.
    config.clockSources[3].range = {{44100, 44100, 0}};
    AudioMachine machine(config);
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    machine.ClearRequests();
    EXPECT_EQ(machine.Device().SetFormat(TRUE, WAVE_FORMAT_PCM, 2, 24, 48000, 4, nullptr, nullptr, nullptr),
              STATUS_UNSUCCESSFUL);
    // The clock comes before the interface selection. A refused rate thus ends the call before the
    // interface is touched, and no stream opens at a wrong rate.
    EXPECT_TRUE(machine.InterfaceSelections().empty());
    EXPECT_EQ(machine.Device().GetCaptureInterface()->CurrentAlternateSetting, 0u);
}

TEST(SetFormatTest, RefusedSelectionKeepsTheCurrentSetting) {
    AudioMachine machine;
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    simkm::usb::UrbFault fault;
    // Makes the selection itself fail, after the format has been chosen.
    fault.urbFunction = URB_FUNCTION_SELECT_INTERFACE;
    machine.UsbBus().InjectFault(machine.Port(), fault);
    EXPECT_EQ(machine.Device().SetFormat(TRUE, WAVE_FORMAT_PCM, 2, 24, 48000, 4, nullptr, nullptr, nullptr),
              STATUS_UNSUCCESSFUL);
    // The record may change only once the selection has succeeded; otherwise it would name a
    // setting and a pipe that the device does not have.
    EXPECT_EQ(machine.Device().GetCaptureInterface()->CurrentAlternateSetting, 0u);
    EXPECT_EQ(machine.Device().GetCaptureInterface()->DataPipe, nullptr);
}

// MatchStreamFormat against a format list filled as the filter builder fills it.
struct MatchCase {
    const char* name;
    // Bits and rate are ranges, and a single row has to cover both. Fixed formats give the same
    // value as minimum and maximum.
    ULONG channels, minBits, maxBits, minRate, maxRate;
    NTSTATUS status;
};

// The list holds the 20-channel rows of 48000 Hz. Stereo and the full 20 channels match, while 4
// channels do not. A range of 16 to 32 bits fails although its ends exist in separate rows, and
// 44100 to 48000 fails because the rows hold one rate.
const MatchCase kMatches[] = {
    {"StereoFromTwentyChannels", 2, 24, 24, 48000, 48000, STATUS_SUCCESS},
    {"AllTwentyChannels", 20, 32, 32, 48000, 48000, STATUS_SUCCESS},
    {"FourChannels", 4, 24, 24, 48000, 48000, STATUS_NO_MATCH},
    {"BitRangeWiderThanARow", 20, 16, 32, 48000, 48000, STATUS_NO_MATCH},
    {"RateRangeWiderThanARow", 20, 16, 16, 44100, 48000, STATUS_NO_MATCH},
    {"OtherRate", 2, 16, 16, 96000, 96000, STATUS_NO_MATCH},
};

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTest, AgainstTheRowsOfOneRate) {
    const MatchCase& c = GetParam();
    AudioMachine machine;
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    StreamingInterfaceRecord* playback = machine.Device().GetPlaybackInterface();
    const FormatTable& table = PinDataRangeTable[FormatTableSuperSpeed][0];
    // The rows of 48000 Hz, in a pool array the record owns.
    auto* entries =
        static_cast<PCKSDATARANGE_AUDIO*>(ExAllocatePoolWithTag(NonPagedPoolNx, 3 * sizeof(PVOID), USBA_POOL_TAG));
    ULONG count = 0;
    for (ULONG i = 0; i < table.RowCount; i++) {
        // Stores the address of the table row, not a copy; only the pointer array comes from the
        // pool.
        if (table.Rows[i].MinimumSampleFrequency == 48000) entries[count++] = &table.Rows[i];
    }
    // Guards the meaning of the cases: with other rows in the list, the expected matches would no
    // longer hold.
    ASSERT_EQ(count, 3u);
    playback->Formats.Entries = entries;
    playback->Formats.Count = count;

    // The function takes addresses and the case is const, so it works on local copies.
    ULONG channels = c.channels, minBits = c.minBits, maxBits = c.maxBits, minRate = c.minRate, maxRate = c.maxRate;
    EXPECT_EQ(machine.Device().MatchStreamFormat(FALSE, &channels, &minBits, &maxBits, &minRate, &maxRate), c.status);
    // The capture side has no list.
    EXPECT_EQ(machine.Device().MatchStreamFormat(TRUE, &channels, &minBits, &maxBits, &minRate, &maxRate),
              STATUS_NO_MATCH);
    // A missing argument is reported as such and must not look like a format without a match.
    EXPECT_EQ(machine.Device().MatchStreamFormat(FALSE, nullptr, &minBits, &maxBits, &minRate, &maxRate),
              STATUS_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Requests, MatchTest, ::testing::ValuesIn(kMatches),
                         [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace audiotest
