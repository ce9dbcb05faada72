// Data integrity through the whole pipeline with the unit in loopback: a
// known signal played through WaveRT render comes back in WaveRT capture
// sample-exact, at the delay the pipeline has, with no frame lost, repeated
// or corrupted, at every bus speed and rate, in 16-, 24- and 32-bit formats
// of 2 to 32 channels. Each case streams for real time on the unit's clock.
#include "streamingmachine.h"

#include <algorithm>
#include <string>

namespace streamingtest {
namespace {

struct IntegrityCase {
    const char* name;
    Speed speed;
    ULONG rate;
    ULONG bits;
    ULONG channels;
    double seconds;
};

std::string CaseName(const ::testing::TestParamInfo<IntegrityCase>& info) { return info.param.name; }
void PrintTo(const IntegrityCase& c, std::ostream* os) { *os << c.name; }

class IntegrityTest : public ::testing::TestWithParam<IntegrityCase> {};

ULONG DeviceChannels(Speed speed, ULONG rate) { return qtr5sim::SlotsPerFrame(speed, rate); }

// What one loopback run saw.
struct LoopbackRun {
    bool keptUp = false;
    WaveRtReport report;
    ULONG xruns = 0;
    qtr5sim::StreamCounters early, late;
    int64_t expectedDelay = 0;
};

void RunLoopback(const IntegrityCase& c, double timeScale, LoopbackRun* run) {
    StreamingUnit unit(adaptertest::AtSpeed(c.speed), c.rate, true, timeScale);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(unit.Rate(), c.rate);
    ASSERT_EQ(unit.Open(FALSE, c.channels, c.bits), STATUS_SUCCESS);
    ASSERT_EQ(unit.Open(TRUE, c.channels, c.bits), STATUS_SUCCESS);

    const uint64_t target = static_cast<uint64_t>(c.seconds * c.rate);
    const unsigned checked = std::min<ULONG>(c.channels, DeviceChannels(c.speed, c.rate));
    // Buffers of an odd length, so that queued stretches split at their ends.
    unit.WaveRt().Prepare(c.channels, c.bits, c.channels, c.bits, c.rate / 10 + 7, target, checked);
    adapter->SetWaveRtActive(FALSE);
    adapter->SetWaveRtActive(TRUE);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);

    ASSERT_TRUE(WaitFor(unit.WaveRt().SignalBack())) << "the signal never came back";
    run->early = unit.Unit().Counters();
    ASSERT_TRUE(WaitFor(unit.WaveRt().Done(), kLongWait * 4));
    run->late = unit.Unit().Counters();
    adapter->ClearWaveRtActive(TRUE);
    adapter->ClearWaveRtActive(FALSE);
    EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);

    run->report = unit.WaveRt().Report();
    run->xruns = 1;
    EXPECT_EQ(adapter->GetXrunCount(&run->xruns), STATUS_SUCCESS);
    const qtr5sim::StreamCounters& early = run->early;
    const qtr5sim::StreamCounters& late = run->late;
    run->keptUp = run->xruns == 0 && late.underruns == early.underruns && late.overruns == early.overruns;

    // Render frame 0 is mixed 65 render units into the ring (64 ahead of the
    // first captured transfer); it comes back after the unit's loopback delay
    // and the time by which the unit's playback started after its capture,
    // counted from the first captured frame the engine received.
    const uint64_t unitFrames = unit.FramesPerTransfer();
    const int64_t skew = static_cast<int64_t>(late.framesCaptured - late.framesPlayed);
    run->expectedDelay = static_cast<int64_t>((RENDER_MIX_DISTANCE + 1) * unitFrames) +
                         static_cast<int64_t>(unit.Unit().Config().loopbackDelayFrames) + skew -
                         static_cast<int64_t>(late.overruns);
    adapter->CloseStream(TRUE);
    adapter->CloseStream(FALSE);
}

TEST_P(IntegrityTest, LoopbackComesBackSampleExactAtThePipelineDelay) {
    const IntegrityCase& c = GetParam();
    const LoopbackRun run = RunKeepingUp<LoopbackRun>(kUnitTimeScale, [&](double timeScale) {
        LoopbackRun attempt;
        RunLoopback(c, timeScale, &attempt);
        return attempt;
    });
    if (HasFatalFailure()) return;
    EXPECT_EQ(run.report.mismatches, 0u) << "first at capture frame " << run.report.firstMismatch;
    EXPECT_GE(run.report.verifiedFrames, static_cast<uint64_t>(c.seconds * c.rate));
    EXPECT_EQ(run.xruns, 0u) << "capture packets dropped";
    // The unit played and recorded without a gap while the signal was checked.
    EXPECT_EQ(run.late.underruns, run.early.underruns);
    EXPECT_EQ(run.late.overruns, run.early.overruns);
    EXPECT_EQ(run.late.framesCaptured - run.late.framesPlayed, run.early.framesCaptured - run.early.framesPlayed);
    EXPECT_EQ(run.report.delay, run.expectedDelay) << "overruns " << run.late.overruns;
}

const IntegrityCase kCases[] = {
    {"SuperSpeed44100Pcm16Stereo", Speed::Super, 44100, 16, 2, 0.5},
    {"SuperSpeed48000Pcm24x8", Speed::Super, 48000, 24, 8, 0.5},
    {"SuperSpeed88200Pcm32x18", Speed::Super, 88200, 32, 18, 0.5},
    {"SuperSpeed96000Pcm16x32", Speed::Super, 96000, 16, 32, 0.5},
    {"SuperSpeed176400Pcm24Stereo", Speed::Super, 176400, 24, 2, 0.5},
    {"SuperSpeed192000Pcm32x32", Speed::Super, 192000, 32, 32, 0.5},
    {"SuperSpeed192000Pcm24x32", Speed::Super, 192000, 24, 32, 0.5},
    {"HighSpeed44100Pcm24x32", Speed::High, 44100, 24, 32, 0.5},
    {"HighSpeed48000Pcm32Stereo", Speed::High, 48000, 32, 2, 0.5},
    {"HighSpeed88200Pcm16x20", Speed::High, 88200, 16, 20, 0.5},
    {"HighSpeed96000Pcm24x4", Speed::High, 96000, 24, 4, 0.5},
    {"HighSpeed176400Pcm32x16", Speed::High, 176400, 32, 16, 0.5},
    {"HighSpeed192000Pcm16Stereo", Speed::High, 192000, 16, 2, 0.5},
    {"FullSpeed44100Pcm16Stereo", Speed::Full, 44100, 16, 2, 0.5},
    {"FullSpeed44100Pcm24Stereo", Speed::Full, 44100, 24, 2, 0.5},
    {"FullSpeed44100Pcm32Stereo", Speed::Full, 44100, 32, 2, 0.5},
    // Several seconds without a lost, repeated or corrupted frame.
    {"LongSuperSpeed192000Pcm32x32", Speed::Super, 192000, 32, 32, 3.0},
    {"LongHighSpeed48000Pcm16x32", Speed::High, 48000, 16, 32, 3.0},
};

INSTANTIATE_TEST_SUITE_P(Formats, IntegrityTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace streamingtest
