// Windows audio through the unit in loopback: a signal played through the
// WaveRT render pin comes back through the WaveRT capture pin sample-exact,
// at every rate on SuperSpeed and HighSpeed and at full speed's one rate, in
// 16-, 24- and 32-bit formats of 2 channels and of the pins' maximum. The
// positions the pins report follow the unit's clock, and each pass over a
// buffer brings two notifications.
#include "wavertunit.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

namespace waverttest {
namespace {

struct LoopbackCase {
    const char* name;
    Speed speed;
    ULONG rate;
    ULONG bits;
    // True opens each pin at its own direction's maximum, so the two widths may differ; false
    // opens both in stereo.
    bool maximumChannels;
};

// GoogleTest appends this to the test's name, so case names must be unique and hold only letters,
// digits and underscores.
std::string CaseName(const ::testing::TestParamInfo<LoopbackCase>& info) { return info.param.name; }
void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << c.name; }

class WaveRtLoopbackTest : public ::testing::TestWithParam<LoopbackCase> {};

// Both streams run together while callbacks gather samples and position errors; the totals are
// judged only after both have stopped.
TEST_P(WaveRtLoopbackTest, PlaybackComesBackSampleExact) {
    const LoopbackCase& c = GetParam();
    WaveRtUnit unit(c.speed, c.rate);
    CAdapterCommon* adapter = unit.Adapter();
    ASSERT_NE(adapter, nullptr);
    const ULONG renderChannels = c.maximumChannels ? unit.MaximumChannels(false) : 2;
    const ULONG captureChannels = c.maximumChannels ? unit.MaximumChannels(true) : 2;
    std::unique_ptr<Pin> render, capture;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE renderFormat, captureFormat;
    ASSERT_EQ(unit.OpenPin(false, {renderChannels, c.bits}, &render, &renderFormat), STATUS_SUCCESS);
    ASSERT_EQ(unit.OpenPin(true, {captureChannels, c.bits}, &capture, &captureFormat), STATUS_SUCCESS);
    // The rate was never passed to OpenPin, so this shows that the format it returned follows the
    // rate the unit was set up with.
    EXPECT_EQ(renderFormat.WaveFormatExt.Format.nSamplesPerSec, c.rate);
    EXPECT_EQ(renderFormat.WaveFormatExt.Format.nChannels, renderChannels);
    EXPECT_EQ(captureFormat.WaveFormatExt.Format.wBitsPerSample, c.bits);

    // At 48000 this gives 963 frames.
    const ULONG bufferFrames = c.rate / 50 + 3;  // 20 ms, of a length that splits transfers at its end
    SignalCheck check;
    check.channels = captureChannels;
    check.bits = c.bits;
    // A channel can be compared only if it is rendered, carried in the unit's frame and captured,
    // so the smallest of the three counts limits the check.
    check.checked = std::min({renderChannels, captureChannels, qtr5sim::SlotsPerFrame(c.speed, c.rate)});
    // Guards check, which the capture callback updates and the test body reads at the end.
    std::mutex checkLock;
    std::atomic<uint64_t> captureAhead{0}, renderAhead{0};
    StreamSettings captureSettings = Settings(true, captureFormat, bufferFrames);
    // The position is already taken when the unit's counter is read, so frames captured in between
    // cannot make a correct position look ahead.
    captureSettings.onPosition = [&](uint64_t frames) {
        if (frames > unit.Unit().Counters().framesCaptured) captureAhead++;
    };
    StreamSettings renderSettings = Settings(false, renderFormat, bufferFrames);
    const uint64_t unitFrames =
        adapter->BytesToFrames(TRUE, 4096);  // the most a transfer carries  // the largest transfer
    renderSettings.onPosition = [&](uint64_t frames) {
        if (frames > unit.Unit().Counters().framesPlayed + (RENDER_MIX_DISTANCE + 2) * unitFrames) renderAhead++;
    };
    // The callbacks hold references to the locals above. Declaring the streams last means they are
    // destroyed first, also when an ASSERT returns early.
    EngineStream recording(capture.get(), captureSettings, nullptr, [&](uint64_t first, ULONG frames, const LONG* s) {
        std::lock_guard<std::mutex> g(checkLock);
        check.Take(first, frames, s);
    });
    EngineStream playback(render.get(), renderSettings, SignalSource(renderChannels, c.bits), nullptr);
    // Recording starts first, so capture is already running when the first played frames arrive.
    ASSERT_EQ(recording.Start(), STATUS_SUCCESS);
    ASSERT_EQ(playback.Start(), STATUS_SUCCESS);
    // At 48000 the target is 24000 frames: the test waits for 28800 recorded and asks for at least
    // 12000 verified, which leaves room for the delay before the signal returns.
    const uint64_t target = c.rate / 2;
    EXPECT_TRUE(recording.WaitForFrames(target + c.rate / 10, std::chrono::seconds(120)));
    EXPECT_EQ(playback.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(recording.Stop(), STATUS_SUCCESS);

    const StreamStats played = playback.Stats(), recorded = recording.Stats();
    EXPECT_EQ(played.status, STATUS_SUCCESS);
    EXPECT_EQ(recorded.status, STATUS_SUCCESS);
    std::lock_guard<std::mutex> g(checkLock);
    EXPECT_GE(check.delay, 0) << "the signal never came back";
    EXPECT_GE(check.verified, target / 2);
    EXPECT_EQ(check.mismatches, 0u);
    EXPECT_EQ(captureAhead.load(), 0u) << "a capture position ahead of the frames the unit captured";
    EXPECT_EQ(renderAhead.load(), 0u) << "a render position further ahead of the unit than the mix distance";
    for (const StreamStats& s : {played, recorded}) {
        const uint64_t passes = s.frames / bufferFrames;
        // With 28800 frames at 48000 there are 29 whole passes, so 56 to 60 notifications are
        // accepted. The slack of 2 is added on the left because subtracting it from an unsigned 0
        // would wrap.
        EXPECT_GE(s.notifications + 2, 2 * passes);
        EXPECT_LE(s.notifications, 2 * passes + 2);
    }
}

// SuperSpeed and HighSpeed run the same six rates, but at each rate they differ in sample size and
// in stereo against widest, so the pair covers more formats without a full cross product.
const LoopbackCase kCases[] = {
    {"Super44100Bits16Stereo", Speed::Super, 44100, 16, false},
    {"Super48000Bits24Widest", Speed::Super, 48000, 24, true},
    {"Super88200Bits32Stereo", Speed::Super, 88200, 32, false},
    {"Super96000Bits16Widest", Speed::Super, 96000, 16, true},
    {"Super176400Bits24Stereo", Speed::Super, 176400, 24, false},
    {"Super192000Bits32Widest", Speed::Super, 192000, 32, true},
    {"High44100Bits32Widest", Speed::High, 44100, 32, true},
    {"High48000Bits16Stereo", Speed::High, 48000, 16, false},
    {"High88200Bits24Widest", Speed::High, 88200, 24, true},
    {"High96000Bits32Stereo", Speed::High, 96000, 32, false},
    {"High176400Bits16Widest", Speed::High, 176400, 16, true},
    {"High192000Bits24Stereo", Speed::High, 192000, 24, false},
    {"Full44100Bits16Stereo", Speed::Full, 44100, 16, false},
    {"Full44100Bits24Stereo", Speed::Full, 44100, 24, false},
    {"Full44100Bits32Stereo", Speed::Full, 44100, 32, false},
};

INSTANTIATE_TEST_SUITE_P(Formats, WaveRtLoopbackTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace waverttest
