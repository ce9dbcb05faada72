// Stream control: format negotiation between the two directions, the
// transfer layout per bus speed and rate, start and stop of both directions
// with their use counts under the stream-control mutex, the region queues,
// and starts that fail.
#include "streamingmachine.h"
#include "adaptercommon_testpeer.h"

#include <simkm/pool.h>

#include <thread>

namespace streamingtest {
namespace {

using adaptertest::AtSpeed;

void ExpectFormat(const StreamFormat* format, USHORT tag, ULONG channels, ULONG bits, ULONG rate) {
    EXPECT_EQ(format->FormatTag, tag);
    EXPECT_EQ(format->Channels, channels);
    EXPECT_EQ(format->BitsPerSample, bits);
    EXPECT_EQ(format->SampleRate, rate);
    EXPECT_EQ(format->BlockAlign, bits / 8 * channels);
}

TEST(StreamFormats, NegotiationFollowsTheCurrentRateAndTheOtherDirection) {
    StreamingUnit unit(AtSpeed(Speed::Super), 48000);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->SetStreamFormat(FALSE, WAVE_FORMAT_PCM, 2, 16, 44100), STATUS_INVALID_PARAMETER);

    // Render first: capture, still closed, gets the clients' 2 x 32 bits.
    ASSERT_EQ(adapter->SetStreamFormat(FALSE, WAVE_FORMAT_PCM, 2, 16, 48000), STATUS_SUCCESS);
    ExpectFormat(AdapterPeer(adapter).GetNegotiatedFormat(FALSE), WAVE_FORMAT_PCM, 2, 16, 48000);
    ExpectFormat(AdapterPeer(adapter).GetNegotiatedFormat(TRUE), WAVE_FORMAT_PCM, 2, 32, 48000);

    // The same format under another tag is taken as it is, without the device.
    unit.Unit().ClearRequestLog();
    EXPECT_EQ(adapter->SetStreamFormat(FALSE, WAVE_FORMAT_IEEE_FLOAT, 2, 16, 48000), STATUS_SUCCESS);
    EXPECT_EQ(AdapterPeer(adapter).GetNegotiatedFormat(FALSE)->FormatTag, WAVE_FORMAT_PCM);
    EXPECT_TRUE(unit.Unit().RequestLog().empty());

    // An open render direction keeps its format when capture is set.
    EXPECT_EQ(adapter->SetStreamFormat(TRUE, WAVE_FORMAT_PCM, 8, 24, 48000), STATUS_SUCCESS);
    ExpectFormat(AdapterPeer(adapter).GetNegotiatedFormat(TRUE), WAVE_FORMAT_PCM, 8, 24, 48000);
    ExpectFormat(AdapterPeer(adapter).GetNegotiatedFormat(FALSE), WAVE_FORMAT_PCM, 2, 16, 48000);

    // The unit's alternate settings carry PCM only.
    EXPECT_EQ(adapter->SetStreamFormat(TRUE, WAVE_FORMAT_IEEE_FLOAT, 2, 32, 48000), STATUS_NOT_SUPPORTED);
    ExpectFormat(AdapterPeer(adapter).GetNegotiatedFormat(TRUE), WAVE_FORMAT_PCM, 8, 24, 48000);
    adapter->CloseStream(TRUE);
    adapter->CloseStream(FALSE);
}

TEST(StreamFormats, ADirectionOpenAtAnOldRateRefusesTheOther) {
    StreamingUnit unit(AtSpeed(Speed::Super), 48000, false);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(adapter->SetStreamFormat(TRUE, WAVE_FORMAT_PCM, 2, 32, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->SetSampleRate(96000, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(adapter->SetStreamFormat(FALSE, WAVE_FORMAT_PCM, 2, 32, 96000), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter->SetStreamFormat(FALSE, WAVE_FORMAT_PCM, 2, 32, 48000), STATUS_INVALID_PARAMETER);
    adapter->CloseStream(TRUE);
    EXPECT_EQ(adapter->SetStreamFormat(FALSE, WAVE_FORMAT_PCM, 2, 32, 96000), STATUS_SUCCESS);
    adapter->CloseStream(FALSE);
}

// Opened, then the rate changes with nothing running: the stored format
// would configure the device at the old rate under the new rate's filter,
// with a render layout of the other rate's units. The start is refused until
// the format is set again.
TEST(StreamStart, AFormatStoredBeforeARateChangeIsSetAgainBeforeItStarts) {
    StreamingUnit unit(AtSpeed(Speed::Super), 48000, false);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(unit.Open(FALSE, 2, 32), STATUS_SUCCESS);
    ASSERT_EQ(adapter->SetSampleRate(96000, TRUE), STATUS_SUCCESS);

    EXPECT_EQ(adapter->StartStream(FALSE), STATUS_UNSUCCESSFUL);
    ExpectBothRunning(adapter, 0);
    EXPECT_EQ(unit.Unit().AlternateSetting(1).value_or(9), 0);
    EXPECT_EQ(unit.Unit().AlternateSetting(2).value_or(9), 0);

    ASSERT_EQ(unit.Open(FALSE, 2, 32), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    for (BOOLEAN capture : {TRUE, FALSE}) {
        EXPECT_EQ(AdapterPeer(adapter).GetDeviceFormat(capture)->SampleRate, 96000u);
        EXPECT_EQ(AdapterPeer(adapter).GetTransferBytes(capture), 4096u);
    }
    EXPECT_EQ(AdapterPeer(adapter).GetUnitCount() * AdapterPeer(adapter).GetTransferBytes(FALSE), STREAM_RING_BYTES);
    EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
    adapter->CloseStream(FALSE);
}

struct LayoutCase {
    Speed speed;
    ULONG rate;
    ULONG packets;
    ULONG unitBytes;
    ULONG units;
    ULONG renderTransfer;
    ULONG deviceChannels;
};

TEST(StreamStart, TheTransferLayoutFollowsSpeedAndRate) {
    const LayoutCase cases[] = {
        {Speed::Super, 44100, 3, 3072, 512, 196608, 32}, {Speed::Super, 96000, 4, 4096, 384, 262144, 32},
        {Speed::High, 48000, 6, 3072, 512, 196608, 32},  {Speed::High, 96000, 8, 4096, 384, 262144, 32},
        {Speed::High, 192000, 8, 4096, 384, 262144, 16}, {Speed::Full, 44100, 2, 128, 12288, 262144, 2},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.speed) << " " << c.rate);
        StreamingUnit unit(AtSpeed(c.speed), c.rate);
        CAdapterCommon* adapter = unit.Adapter();
        ASSERT_NE(adapter, nullptr);
        ASSERT_EQ(unit.Open(FALSE, 2, 32), STATUS_SUCCESS);
        ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
        for (BOOLEAN capture : {TRUE, FALSE}) {
            EXPECT_EQ(AdapterPeer(adapter).GetPacketsPerTransfer(capture), c.packets);
            EXPECT_EQ(AdapterPeer(adapter).GetTransferBytes(capture), c.unitBytes);
            ExpectFormat(AdapterPeer(adapter).GetDeviceFormat(capture), WAVE_FORMAT_PCM, c.deviceChannels, 32, c.rate);
        }
        EXPECT_EQ(AdapterPeer(adapter).GetUnitCount(), c.units);
        EXPECT_EQ(AdapterPeer(adapter).GetRenderTransferSize(), c.renderTransfer);
        EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
        EXPECT_EQ(AdapterPeer(adapter).GetUnitCount(), 0u);
        EXPECT_EQ(AdapterPeer(adapter).GetRenderTransferSize(), 0u);
        adapter->CloseStream(FALSE);
    }
}

TEST(StreamStart, BothDirectionsRunWhileAnyUserHoldsThem) {
    StreamingUnit unit(AtSpeed(Speed::Super), 48000);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(unit.Open(FALSE, 2, 16), STATUS_SUCCESS);

    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    ExpectBothRunning(adapter, 1);
    EXPECT_NE(unit.Unit().AlternateSetting(1).value_or(0), 0);
    EXPECT_NE(unit.Unit().AlternateSetting(2).value_or(0), 0);
    const PKTHREAD capture = AdapterPeer(adapter).GetStreamThread(TRUE);
    const PKTHREAD render = AdapterPeer(adapter).GetStreamThread(FALSE);
    ASSERT_TRUE(WaitUntil([&] { return adapter->GetCaptureFrameCounter() >= 4800; }));
    // From here the clock says it is invalid: a clock wait would fail.
    qtr5sim::ControlFault invalid;
    invalid.bmRequestType = 0xA1;
    invalid.bRequest = 0x01;
    invalid.wValue = 0x0200;  // clock validity
    invalid.wIndex = 40 << 8;
    invalid.count = 100000;
    invalid.action = qtr5sim::ControlFault::Action::Replace;
    invalid.data = {0};
    unit.Unit().AddControlFault(invalid);

    // A second user joins the running streams in their format, without a
    // clock wait and without starting the capture count again.
    const ULONGLONG counted = adapter->GetCaptureFrameCounter();
    ASSERT_EQ(adapter->StartStream(TRUE), STATUS_SUCCESS);
    EXPECT_GE(adapter->GetCaptureFrameCounter(), counted);
    EXPECT_EQ(AdapterPeer(adapter).GetRunCount(TRUE), 2);
    EXPECT_EQ(AdapterPeer(adapter).GetRunCount(FALSE), 2);
    EXPECT_EQ(AdapterPeer(adapter).GetStreamThread(TRUE), capture);
    EXPECT_EQ(AdapterPeer(adapter).GetStreamThread(FALSE), render);
    EXPECT_EQ(adapter->SetSampleRate(96000, FALSE), STATUS_UNSUCCESSFUL);

    EXPECT_EQ(adapter->StopStream(TRUE), STATUS_SUCCESS);
    ExpectBothRunning(adapter, 1);

    EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
    ExpectBothRunning(adapter, 0);
    EXPECT_EQ(unit.Unit().AlternateSetting(1).value_or(9), 0);
    EXPECT_EQ(unit.Unit().AlternateSetting(2).value_or(9), 0);
    // One stop too many leaves the counts at 0.
    EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(AdapterPeer(adapter).GetRunCount(TRUE), 0);
    // A first start waits for the clock, and fails.
    EXPECT_EQ(adapter->StartStream(FALSE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter->SetSampleRate(96000, FALSE), STATUS_SUCCESS);
}

TEST(StreamStart, EveryStopEmptiesBothRegionQueues) {
    StreamingUnit unit(AtSpeed(Speed::High), 96000);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    std::vector<UCHAR> buffer(4096);
    adapter->QueueRenderRegion(buffer.data(), 0);
    adapter->QueueRenderRegion(NULL, 64);
    EXPECT_EQ(adapter->GetQueuedRegionCount(FALSE), 0u);
    adapter->QueueCaptureRegion(buffer.data(), 0);  // taken, and dropped when reached
    adapter->QueueCaptureRegion(NULL, 64);
    EXPECT_EQ(adapter->GetQueuedRegionCount(TRUE), 1u);

    ASSERT_EQ(unit.Open(FALSE, 2, 32), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    adapter->QueueRenderRegion(buffer.data(), 2048);
    adapter->QueueRenderRegion(buffer.data() + 2048, 2048);
    adapter->QueueCaptureRegion(buffer.data(), 4096);
    // WaveRT is not active, so nothing consumes them; the stop of one user
    // empties them although the other keeps both directions running.
    EXPECT_EQ(adapter->GetQueuedRegionCount(FALSE), 2u);
    EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(AdapterPeer(adapter).GetRunCount(FALSE), 1);
    EXPECT_EQ(adapter->GetQueuedRegionCount(FALSE), 0u);
    EXPECT_EQ(adapter->GetQueuedRegionCount(TRUE), 0u);
    EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
    adapter->CloseStream(FALSE);
}

TEST(StreamStart, AClockThatStaysInvalidRefusesTheStart) {
    StreamingUnit unit(AtSpeed(Speed::Super), 48000);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(adapter->SetClockSource(37, FALSE), STATUS_SUCCESS);  // WORD CLOCK, external
    ASSERT_TRUE(unit.Unit().SetClockValid(37, false));
    ASSERT_EQ(unit.Open(FALSE, 2, 32), STATUS_SUCCESS);

    EXPECT_EQ(adapter->StartStream(FALSE), STATUS_UNSUCCESSFUL);
    ExpectBothRunning(adapter, 0);
    EXPECT_EQ(unit.Unit().AlternateSetting(1).value_or(9), 0);
    EXPECT_EQ(unit.Unit().AlternateSetting(2).value_or(9), 0);
    EXPECT_NE(KeReadStateEvent(AdapterPeer(adapter).GetStopEvent(TRUE)), 0);

    ASSERT_TRUE(unit.Unit().SetClockValid(37, true));
    EXPECT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
    adapter->CloseStream(FALSE);
}

// The render thread cannot be made: the start fails, but the capture thread
// it already started keeps its direction configured until its use is given
// back, instead of losing its interface under it.
TEST(StreamStart, AFailedRenderStartLeavesTheRunningCaptureItsInterface) {
    StreamingUnit unit(AtSpeed(Speed::Super), 48000);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(unit.Open(FALSE, 2, 32), STATUS_SUCCESS);
    const size_t threadsBefore = simkm::pool::TotalAllocations("Thre");
    simkm::pool::FailAllocation("Thre", 2);
    EXPECT_EQ(adapter->StartStream(FALSE), STATUS_INSUFFICIENT_RESOURCES);
    simkm::pool::ClearFaults();
    ASSERT_EQ(simkm::pool::TotalAllocations("Thre"), threadsBefore + 1) << "another thread was made meanwhile";

    EXPECT_EQ(AdapterPeer(adapter).GetRunCount(TRUE), 1);
    EXPECT_EQ(AdapterPeer(adapter).GetRunCount(FALSE), 0);
    EXPECT_TRUE(AdapterPeer(adapter).HasStreamThread(TRUE));
    EXPECT_FALSE(AdapterPeer(adapter).HasStreamThread(FALSE));
    EXPECT_NE(unit.Unit().AlternateSetting(2).value_or(0), 0);
    EXPECT_EQ(unit.Unit().AlternateSetting(1).value_or(9), 0);

    EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
    EXPECT_FALSE(AdapterPeer(adapter).HasStreamThread(TRUE));
    EXPECT_EQ(unit.Unit().AlternateSetting(2).value_or(9), 0);
    adapter->CloseStream(FALSE);
}

TEST(StreamStart, TheFirstStartAfterD0RestoresTheClock) {
    StreamingUnit unit(AtSpeed(Speed::Super), 48000);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    PDEVICE_OBJECT pdo = unit.Machine().Pdo(unit.Port());
    ASSERT_EQ(simkm::devices::SetDevicePower(pdo, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(simkm::devices::SetDevicePower(pdo, PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_EQ(AdapterPeer(adapter).GetRestoreClockPending(), 1);
    ASSERT_EQ(unit.Open(FALSE, 2, 32), STATUS_SUCCESS);
    unit.Unit().ClearRequestLog();

    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(AdapterPeer(adapter).GetRestoreClockPending(), 0);
    bool selector = false;
    for (const qtr5sim::ControlRecord& r : unit.Unit().RequestLog()) {
        // SET CUR to clock selector 41 on the AudioControl interface.
        selector = selector || (r.setup.bmRequestType == 0x21 && r.setup.bRequest == 0x01 && r.setup.wIndex == 41 << 8);
    }
    EXPECT_TRUE(selector);
    EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
    adapter->CloseStream(FALSE);
}

// Starts and stops from several threads at once keep the counts whole: the
// streams end when the last user leaves, and no thread is left behind.
TEST(StreamStart, ConcurrentUsersStartAndStopUnderTheMutex) {
    StreamingUnit unit(AtSpeed(Speed::High), 48000);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(unit.Open(FALSE, 2, 32), STATUS_SUCCESS);
    std::vector<std::thread> users;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++) {
        users.emplace_back([&] {
            for (int i = 0; i < 6; i++) {
                if (adapter->StartStream(i % 2 == 0) != STATUS_SUCCESS) failures++;
                if (adapter->StopStream(i % 2 != 0) != STATUS_SUCCESS) failures++;
            }
        });
    }
    for (std::thread& user : users) user.join();
    EXPECT_EQ(failures.load(), 0);
    ExpectBothRunning(adapter, 0);
    EXPECT_EQ(unit.Unit().AlternateSetting(1).value_or(9), 0);
    EXPECT_EQ(unit.Unit().AlternateSetting(2).value_or(9), 0);
    adapter->CloseStream(FALSE);
}

}  // namespace
}  // namespace streamingtest
