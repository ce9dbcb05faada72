// A render start held up beyond the lead and the unit's prefetch loses no
// render audio. It runs alone: at 192000 Hz on the unit's clock at half
// speed, other streaming tests beside it make the machine, not the driver,
// fall behind.
#include "adaptercommon_testpeer.h"
#include "streamingmachine.h"

#include <chrono>
#include <thread>

namespace streamingtest {
namespace {

using adaptertest::AtSpeed;

// The unit's playback starts later than its capture by the time the start
// takes; here the clock reports itself invalid for its first checks, which
// holds up the render start by more than 10 ms of the unit's time, beyond
// the lead the clearing keeps behind the play estimate. The
// clearing waits for what the device has taken, so no frame of the signal
// is lost. (The capture the unit kept meanwhile comes in a burst that may
// cost the oldest capture packets, so the delay is not checked here, and a
// run is judged by what happened once the signal came back.)
struct LaggingRun {
    bool keptUp = false;
    WaveRtReport report;
    int64_t skew = 0;
};

// The clock checks take real time, at least a millisecond each, and must end
// well inside the engine's 100 ms wait on a loaded machine: 20 of them. On
// the unit's clock at half speed they hold up the render start by at least
// 10 ms of its time, beyond the lead and the prefetch.
#ifdef QTR5_SANITIZED
constexpr unsigned kInvalidClockChecks = 10;
constexpr double kLaggingTimeScale = kUnitTimeScale;
#else
constexpr unsigned kInvalidClockChecks = 20;
constexpr double kLaggingTimeScale = 1.0 / 2;
#endif

// Streams the signal both ways with the clock invalid for its first checks.
void StartLagging(StreamingUnit& unit) {
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    qtr5sim::ControlFault invalid;
    invalid.bmRequestType = 0xA1;
    invalid.bRequest = 0x01;
    invalid.wValue = 0x0200;  // clock validity
    invalid.wIndex = 40 << 8;
    invalid.count = kInvalidClockChecks;
    invalid.action = qtr5sim::ControlFault::Action::Replace;
    invalid.data = {0};
    unit.Unit().AddControlFault(invalid);
    ASSERT_EQ(unit.Open(FALSE, 2, 32), STATUS_SUCCESS);
    ASSERT_EQ(unit.Open(TRUE, 2, 32), STATUS_SUCCESS);
    unit.WaveRt().Prepare(2, 32, 2, 32, 19207, 192000, 2);
    adapter->SetWaveRtActive(FALSE);
    adapter->SetWaveRtActive(TRUE);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
}

void StopLagging(CAdapterCommon* adapter) {
    adapter->ClearWaveRtActive(TRUE);
    adapter->ClearWaveRtActive(FALSE);
    EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
}

void RunLaggingRender(double timeScale, LaggingRun* run) {
    StreamingUnit unit(AtSpeed(Speed::Super), 192000, true, timeScale);
    StartLagging(unit);
    if (::testing::Test::HasFatalFailure()) return;
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_TRUE(WaitFor(unit.WaveRt().SignalBack())) << "the signal never came back";
    const qtr5sim::StreamCounters early = unit.Unit().Counters();
    ULONG xruns = 0;
    adapter->GetXrunCount(&xruns);  // read and cleared: counts from here on
    ASSERT_TRUE(WaitFor(unit.WaveRt().Done()));
    const qtr5sim::StreamCounters late = unit.Unit().Counters();
    adapter->GetXrunCount(&xruns);
    StopLagging(adapter);

    run->report = unit.WaveRt().Report();
    run->skew = static_cast<int64_t>(late.framesCaptured - late.framesPlayed);
    run->keptUp = xruns == 0 && late.underruns == early.underruns && late.overruns == early.overruns;
    adapter->CloseStream(TRUE);
    adapter->CloseStream(FALSE);
}

TEST(LaggingRender, ASlowRenderStartLosesNoRenderAudio) {
    // Retried on the same clock: a slower one would shrink the lag below the lead.
    const LaggingRun run = RunKeepingUp<LaggingRun>(
        kLaggingTimeScale,
        [](double timeScale) {
            LaggingRun attempt;
            RunLaggingRender(timeScale, &attempt);
            return attempt;
        },
        1);
    if (HasFatalFailure()) return;
    EXPECT_EQ(run.report.mismatches, 0u) << "first at capture frame " << run.report.firstMismatch;
    EXPECT_GE(run.report.verifiedFrames, 192000u);
#ifndef QTR5_SANITIZED
    // The lag is beyond the lead and the unit's 2 ms of prefetch (1024 + 384
    // frames at 192000 Hz).
    EXPECT_GT(run.skew, 1024 + 384);
#endif
    RecordProperty("renderLagFrames", static_cast<int>(run.skew));
}

#ifndef QTR5_SANITIZED
// The capture the unit kept through the clock checks comes in a burst as the
// streams start. The capture DPC is held in its first packet until more of
// that burst is counted since the render chains started than the mix is
// ahead of the bus: the count runs far ahead of the bus, which has only just
// started, and the first render unit
// is still mixed where it belongs, 64 units past the first captured
// transfer, not taken for late and moved on. (A unit slowed for the
// sanitizers keeps too little through its checks to form the burst.)
TEST(LaggingRender, ACaptureBurstAtTheStartLeavesTheFirstMixInPlace) {
    StreamingUnit unit(AtSpeed(Speed::Super), 192000, true, kLaggingTimeScale);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    constexpr ULONG kBurstTransfers = RENDER_MIX_DISTANCE - RENDER_MIX_GUARD + 8;
    bool burst = false;
    bool inPlace = false;
    KEVENT mixed;
    KeInitializeEvent(&mixed, NotificationEvent, FALSE);
    // In the capture DPC: first before the first packet's render unit, then
    // before the second's, when the first unit has been mixed.
    unit.WaveRt().GateCapture([&] {
        const ULONGLONG frames = ULONGLONG{kBurstTransfers} * unit.FramesPerTransfer();
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto counted = [&] { return AdapterPeer(adapter).GetFramesSinceRenderTaken() >= frames; };
        while (!counted() && std::chrono::steady_clock::now() < due) std::this_thread::yield();
        burst = counted();
        unit.WaveRt().GateCapture([&] {
            const ULONG unitBytes = AdapterPeer(adapter).GetTransferBytes(FALSE);
            const UCHAR* first = AdapterPeer(adapter).GetRenderRing()->Data + (RENDER_MIX_DISTANCE + 1) * unitBytes;
            inPlace = CarriesSignal(first, 0, 2, 4);
            KeSetEvent(&mixed, IO_NO_INCREMENT, FALSE);
        });
    });
    StartLagging(unit);
    if (HasFatalFailure()) return;
    const bool seen = WaitFor(&mixed);
    StopLagging(adapter);
    adapter->CloseStream(TRUE);
    adapter->CloseStream(FALSE);
    ASSERT_TRUE(seen) << "the capture DPC never reached its second packet";
    ASSERT_TRUE(burst) << "the burst never reached " << kBurstTransfers << " transfers";
    EXPECT_TRUE(inPlace) << "the first render unit was taken for late";
}
#endif

}  // namespace
}  // namespace streamingtest
