// "gDumpCapture" 2 while streaming: every WaveRT capture region that the
// capture conversion completes is hex-dumped to the driver's trace, once and
// whole; with another value nothing is dumped.
#include "streamingmachine.h"
#include "tracecapture.h"

#include "trace.h"

#include <simkm/verifier.h>

#include <string>

namespace streamingtest {
namespace {

using adaptertest::AtSpeed;

// The bytes that the dump lines carry ("0x%02x," each), and their line count.
std::vector<UCHAR> DumpedBytes(adaptertest::TraceCapture& trace, size_t* lines) {
    std::vector<UCHAR> bytes;
    const std::vector<std::string> dump = trace.Lines("DumpCaptureBytes");
    *lines = dump.size();
    for (const std::string& line : dump) {
        for (size_t i = 0; i + 5 <= line.size(); i += 5) {
            bytes.push_back(static_cast<UCHAR>(std::stoul(line.substr(i + 2, 2), nullptr, 16)));
        }
    }
    return bytes;
}

// The driver-wide setting and its stream traces, for one run.
class DumpSetting {
public:
    explicit DumpSetting(ULONG value) {
        g_DumpCapture = value;
        WppEnableProvider("vrqtr5audio", TRACE_LEVEL_VERBOSE, TRACE_STREAM);
    }
    ~DumpSetting() {
        WppEnableProvider("vrqtr5audio", TRACE_LEVEL_NONE, 0);
        g_DumpCapture = 0;
    }
};

// The probe queues one region for each transfer's frames, so each region
// completes in its transfer: the dump holds every captured frame once. The
// render side plays nothing, so the loopback brings silence.
TEST(CaptureTrace, OnlySettingTwoDumpsEveryCompletedCaptureRegion) {
    for (ULONG setting : {2u, 1u}) {
        SCOPED_TRACE(setting);
        StreamingUnit unit(AtSpeed(Speed::Super), 48000);
        CAdapterCommon* adapter = unit.Adapter();
        ASSERT_NE(adapter, nullptr);
        ASSERT_EQ(unit.Open(FALSE, 2, 32), STATUS_SUCCESS);
        ASSERT_EQ(unit.Open(TRUE, 2, 32), STATUS_SUCCESS);
        unit.WaveRt().Prepare(2, 32, 2, 32, 4807, UINT64_MAX, 2, false);
        adapter->SetWaveRtActive(TRUE);
        size_t lines = 0;
        std::vector<UCHAR> dumped;
        {
            DumpSetting dump(setting);
            adaptertest::TraceCapture trace;
            ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
            const bool captured = WaitFor(unit.WaveRt().CaptureMore(480));
            adapter->ClearWaveRtActive(TRUE);
            EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
            dumped = DumpedBytes(trace, &lines);
            ASSERT_TRUE(captured);
        }
        adapter->CloseStream(TRUE);
        adapter->CloseStream(FALSE);

        const uint64_t frames = unit.WaveRt().Report().captureFrames;
        if (setting != 2) {
            EXPECT_EQ(lines, 0u);
            continue;
        }
        // 24 frames of 8 bytes a transfer: 12 lines of 16 bytes a region.
        EXPECT_EQ(dumped.size(), frames * 8);
        EXPECT_EQ(lines, frames / 24 * 12);
        EXPECT_EQ(dumped, std::vector<UCHAR>(dumped.size(), 0));
    }
}

// A stop of the machine while the trace is captured keeps its bug-check text
// on standard error.
TEST(CaptureTrace, AStopWhileTheTraceIsCapturedShowsItsBugCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            adaptertest::TraceCapture trace;
            simkm::verifier::Stop(simkm::verifier::AssertionFailed, "a stop while capturing");
        },
        "STOP .* \\[ASSERTION_FAILED\\]: a stop while capturing");
}

}  // namespace
}  // namespace streamingtest
