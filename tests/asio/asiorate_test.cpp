// Sample rate, buffer size, latency and the IO format from a host's side,
// and the control panel's changes followed.
#include "asiohostfixture.h"

#include <settingsnames.h>

namespace asiotest {
namespace {

// Puts one driver object through changes of rate, buffer size and IO format, checking the direct
// answer to a call and then what the host hears and may still do. Changes arrive either by a host
// call (setSampleRate, future) or as a stored setting with a signal. The driver picks up the
// second kind in its own time, so those tests wait for a reset request or poll before they judge.
// Where a change leaves prepared buffers outdated, start answers ASE_NotPresent until they are
// made again.
class AsioRateTest : public AsioHostTest {
protected:
    void StartInitialized(qtr5test::UnitOptions options = {}) {
        StartMachine(options);
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    }
    double SampleRate() {
        double rate = 0;
        EXPECT_EQ(asio->getSampleRate(&rate), ASE_OK);
        return rate;
    }
    std::pair<LONG, LONG> ChannelCounts() {
        LONG inputs = 0, outputs = 0;
        EXPECT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
        return {inputs, outputs};
    }
    // The streaming goes on: more switches come.
    bool Streams() { return WaitForSwitches(Record().switches + 8); }
    // The driver offers exactly one size, so minimum, maximum and preferred must agree.
    // Granularity starts at -1 so that the expected 0 has to come from the driver.
    LONG OfferedSize() {
        LONG minimum = 0, maximum = 0, preferred = 0, granularity = -1;
        EXPECT_EQ(asio->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
        EXPECT_EQ(minimum, preferred);
        EXPECT_EQ(maximum, preferred);
        EXPECT_EQ(granularity, 0);
        return preferred;
    }
    // The monitor takes a stored size over without a host; nothing announces it.
    bool ComesToOffer(LONG size) {
        // Each poll runs OfferedSize's own checks too, so the three sizes must also agree while
        // the change is still under way.
        return qtr5test::Eventually([&] { return OfferedSize() == size; });
    }
};

TEST_F(AsioRateTest, RunningChangeWithTheSameBuffersRestartsTheUnits) {
    qtr5test::UnitOptions options;
    options.units = 2;
    options.rate = 44100;
    StartMachine(options);
    WriteSetting(SETTING_ID_BUFFER_SIZE, 256);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    ASSERT_TRUE(StartRateService());
    CreateBuffers(2, 2);
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(Streams());
    // Streams() takes its starting count after this call has returned, so the eight switches it
    // waits for belong to the new rate. With no reset request and a stop that answers ASE_OK, the
    // restart stays hidden from the host.
    EXPECT_EQ(asio->setSampleRate(48000), ASE_OK);
    EXPECT_EQ(SampleRate(), 48000);
    EXPECT_TRUE(Streams());
    EXPECT_EQ(Record().resetRequests, 0);
    EXPECT_EQ(asio->stop(), ASE_OK);
}

TEST_F(AsioRateTest, RunningChangeThatChangesTheChannelsAsksForAReset) {
    qtr5test::UnitOptions options;
    // Without superSpeed the channel counts depend on the rate:
    // StoredRateWithoutAHostBringsItsChannelCounts sees 18 in and 20 out become 16 and 16 at
    // 192000. The running buffers then no longer match, so the accepted change ends in a reset
    // request instead of a restart.
    options.superSpeed = false;
    options.rate = 96000;
    StartInitialized(options);
    ASSERT_TRUE(StartRateService());
    CreateBuffers(1, 1);
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(Streams());
    EXPECT_EQ(asio->setSampleRate(192000), ASE_OK);
    EXPECT_TRUE(WaitForResets(1));
    EXPECT_EQ(asio->start(), ASE_NotPresent);
    EXPECT_EQ(asio->stop(), ASE_NotPresent);  // left prepared
}

TEST_F(AsioRateTest, ChangeWithTheServiceStoppedIsRefused) {
    StartInitialized();
    EXPECT_EQ(asio->setSampleRate(96000), ASE_NotPresent);
    EXPECT_EQ(SampleRate(), 48000);
    CreateBuffers(1, 1);
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(Streams());
    // While streaming, the same refusal costs the host its stream: the rate stays at 48000, yet a
    // reset is requested and start is refused.
    EXPECT_EQ(asio->setSampleRate(96000), ASE_NotPresent);
    EXPECT_TRUE(WaitForResets(1));
    EXPECT_EQ(SampleRate(), 48000);
    EXPECT_EQ(asio->start(), ASE_NotPresent);
}

TEST_F(AsioRateTest, ChangeWhilePreparedBlocksStartUntilTheBuffersAreMadeAgain) {
    StartInitialized();
    ASSERT_TRUE(StartRateService());
    CreateBuffers(1, 1);
    // Prepared but not running, the driver accepts the rate and does not carry the buffers over,
    // unlike the running change with unchanged channels.
    EXPECT_EQ(asio->setSampleRate(44100), ASE_OK);
    EXPECT_TRUE(WaitForResets(1));
    EXPECT_EQ(SampleRate(), 44100);
    EXPECT_EQ(asio->start(), ASE_NotPresent);
}

TEST_F(AsioRateTest, BufferSizeAndLatencies) {
    StartInitialized();
    struct SizeCase {
        ULONG stored;
        LONG offered;
    } sizes[] = {{30, 24}, {48, 64}, {5000, 4096}, {2048, 2048}, {0, 24}};
    for (const SizeCase& size : sizes) {
        WriteSettingAndSignal(SETTING_ID_BUFFER_SIZE, size.stored);
        EXPECT_TRUE(ComesToOffer(size.offered)) << size.stored;
    }
    WriteSettingAndSignal(SETTING_ID_BUFFER_SIZE, 256);
    LONG input = 0, output = 0;
    ASSERT_TRUE(ComesToOffer(256));
    EXPECT_EQ(asio->getLatencies(&input, &output), ASE_OK);
    // The input latency does not follow the offered 256 until buffers exist; after CreateBuffers
    // it is 256.
    EXPECT_EQ(input, 32);
    CreateBuffers(1, 1);
    EXPECT_EQ(asio->getLatencies(&input, &output), ASE_OK);
    EXPECT_EQ(input, 256);
    EXPECT_EQ(output, 113);  // no margin values stored: the base alone
}

TEST_F(AsioRateTest, StoredMarginsAddToTheOutputLatency) {
    qtr5test::UnitOptions options;
    options.marginAddend = 100;
    StartMachine(options);
    WriteSetting(SETTING_ID_BUFFER_SIZE, 256);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    LONG size = CreateBuffers(1, 1);
    LONG input = 0, output = 0;
    ASSERT_EQ(asio->getLatencies(&input, &output), ASE_OK);
    // Once a margin is stored, the buffer size counts as well as the addend: with 256 samples this
    // is 113 + 256 + 100 = 469.
    EXPECT_EQ(output, 113 + size + 100);
}

TEST_F(AsioRateTest, DsdFormatOnAPreparedDriverBlocksStartUntilNewBuffers) {
    StartInitialized();
    ASIOIoFormat format = {};
    ASSERT_EQ(asio->future(kAsioGetIoFormat, &format), ASE_SUCCESS);
    EXPECT_EQ(format.FormatType, kASIOPCMFormat);
    format.FormatType = kASIODSDFormat;
    EXPECT_EQ(asio->future(kAsioCanDoIoFormat, &format), ASE_SUCCESS);
    CreateBuffers(1, 1);
    ASSERT_EQ(asio->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
    // A fresh struct, so the DSD format read back comes from the driver and not from the request.
    ASIOIoFormat read = {};
    ASSERT_EQ(asio->future(kAsioGetIoFormat, &read), ASE_SUCCESS);
    EXPECT_EQ(read.FormatType, kASIODSDFormat);
    // In DSD format the rates are bit rates, 64 and 128 times 44100, and the plain PCM rate is
    // refused.
    EXPECT_EQ(asio->canSampleRate(44100), ASE_NoClock);
    EXPECT_EQ(asio->canSampleRate(2822400), ASE_OK);
    EXPECT_EQ(asio->canSampleRate(5644800), ASE_OK);
    ASIOChannelInfo info = {};
    ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTDSDInt8MSB1);
    // The buffers were made under PCM. Disposing them, setting the format and creating new ones,
    // in that order, makes start work again.
    EXPECT_EQ(asio->start(), ASE_NotPresent);
    ASSERT_EQ(asio->disposeBuffers(), ASE_OK);
    format.FormatType = kASIOPCMFormat;
    ASSERT_EQ(asio->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
    CreateBuffers(1, 1);
    EXPECT_EQ(asio->start(), ASE_OK);
}

// The control panel's changes: a new buffer size stops a streaming host
// and asks it for a reset.
TEST_F(AsioRateTest, NewBufferSizeStopsStreamingAndAsksForAReset) {
    StartInitialized();
    CreateBuffers(1, 1);
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(Streams());
    WriteSettingAndSignal(SETTING_ID_BUFFER_SIZE, 512);
    ASSERT_TRUE(WaitForResets(1));
    EXPECT_EQ(asio->stop(), ASE_NotPresent);  // the monitor stopped it
    EXPECT_EQ(asio->start(), ASE_NotPresent);
}

// With a host, a stored rate goes through setSampleRate only: refused (no
// service), it is not taken over, so the driver keeps the units' rate.
TEST_F(AsioRateTest, RefusedStoredRateIsNotTakenOverWithAHost) {
    StartInitialized();
    CreateBuffers(1, 1);
    WriteSettingAndSignal(SETTING_ID_SAMPLING_RATE, 96000);
    // Waiting here keeps the two changes apart, so the second request can be counted as the buffer
    // size's own.
    ASSERT_TRUE(WaitForResets(1));
    // A second change is handled after the first is done.
    WriteSettingAndSignal(SETTING_ID_BUFFER_SIZE, 512);
    ASSERT_TRUE(WaitForResets(2));
    EXPECT_EQ(SampleRate(), 48000);
}

// Without a host a stored rate is taken over with the channel counts it gives.
TEST_F(AsioRateTest, StoredRateWithoutAHostBringsItsChannelCounts) {
    qtr5test::UnitOptions options;
    options.superSpeed = false;
    StartInitialized(options);
    EXPECT_EQ(ChannelCounts(), std::make_pair(18, 20));
    WriteSettingAndSignal(SETTING_ID_SAMPLING_RATE, 192000);
    ASSERT_TRUE(qtr5test::Eventually([&] { return SampleRate() == 192000; }));
    EXPECT_EQ(ChannelCounts(), std::make_pair(16, 16));
    ASIOChannelInfo info = {};
    // Index 16 is valid among 18 inputs (0 to 17) but just past the end of 16 (0 to 15), so the
    // refusal shows that the lookup uses the new counts.
    info.channel = 16;
    info.isInput = ASIOTrue;
    EXPECT_EQ(asio->getChannelInfo(&info), ASE_InvalidParameter);
    // A rate the driver does not take is left alone.
    WriteSettingAndSignal(SETTING_ID_SAMPLING_RATE, 12345);
    // Nothing reports a rate that was passed over, so a size change follows as a marker: once 512
    // is offered, the rate can be checked without being too early.
    WriteSettingAndSignal(SETTING_ID_BUFFER_SIZE, 512);
    ASSERT_TRUE(ComesToOffer(512));
    EXPECT_EQ(SampleRate(), 192000);
}

TEST_F(AsioRateTest, TimeInfoHostsGetPositionAndFlags) {
    StartInitialized();
    // Set before the buffers are made, because createBuffers hands over the callbacks through
    // which a driver asks for this.
    Record().supportsTimeInfo = 1;
    LONG size = CreateBuffers(1, 1);
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(Streams());
    // Stopped first, so that the counters and the position hold still while they are compared.
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(Record().timeInfoSwitches, Record().switches);
    EXPECT_EQ(Record().lastTimeInfoFlags, 7u);
    ASIOSamples position;
    ASIOTimeStamp stamp;
    ASSERT_EQ(asio->getSamplePosition(&position, &stamp), ASE_OK);
    // The position is whole periods: 10 switches of 256 samples give 2560. It also equals the
    // position passed with the last switch, so stop neither clears nor advances it.
    EXPECT_EQ(position.lo, (ULONG)(Record().switches * size));
    EXPECT_EQ(Record().lastPosition.lo, position.lo);
}

}  // namespace
}  // namespace asiotest
