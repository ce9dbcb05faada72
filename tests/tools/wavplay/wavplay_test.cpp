// The WAV tool: a file played through a unit comes back in the recording
// sample-exact after the loopback's delay; files and formats the unit
// cannot play are refused with a message.
#include "wavplayer.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string TempPath(const char* name) { return "/tmp/qtr5wavplay-" + std::to_string(getpid()) + "-" + name; }

// Full-scale samples whose low bits the file's width keeps.
std::vector<int> Signal(size_t frames, int channels, unsigned bits) {
    std::vector<int> samples(frames * channels);
    uint64_t x = 12345;
    for (int& s : samples) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        s = static_cast<int>(static_cast<uint32_t>(x >> 32) & (0xFFFFFFFFu << (32 - bits))) | (1 << (32 - bits));
    }
    return samples;
}

bool Write(const std::string& path, int rate, int channels, int subformat, const std::vector<int>& samples) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subformat;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    sf_writef_int(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
    return true;
}

std::vector<int> Read(const std::string& path, SF_INFO* info) {
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, info);
    if (!f) return {};
    std::vector<int> samples(static_cast<size_t>(info->frames) * info->channels);
    sf_readf_int(f, samples.data(), info->frames);
    sf_close(f);
    return samples;
}

struct Played {
    int subformat;
    unsigned bits;
    qtr5wavplay::BusSpeed speed;
};

class WavPlayTest : public ::testing::TestWithParam<Played> {};

TEST_P(WavPlayTest, TheRecordingHoldsTheFileAfterTheLoopbackDelay) {
    const Played p = GetParam();
    const std::string in = TempPath("in.wav"), out = TempPath("out.wav");
    const int rate = 44100, channels = 2;
    const std::vector<int> signal = Signal(rate / 4, channels, p.bits);
    ASSERT_TRUE(Write(in, rate, channels, p.subformat, signal));
    qtr5wavplay::Options options;
    options.input = in;
    options.output = out;
    options.speed = p.speed;
    options.timeScale = 0.25;
    const qtr5wavplay::Result result = qtr5wavplay::PlayAndRecord(options, nullptr);
    ASSERT_EQ(result.exitCode, 0) << result.message;
    EXPECT_EQ(result.framesPlayed, signal.size() / channels);
    SF_INFO info = {};
    const std::vector<int> recorded = Read(out, &info);
    EXPECT_EQ(info.samplerate, rate);
    EXPECT_EQ(info.channels, channels);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, p.subformat);
    size_t first = 0;
    while (first < recorded.size() && recorded[first] == 0) ++first;
    first -= first % channels;
    ASSERT_LE(first + signal.size(), recorded.size()) << "the signal did not come back whole";
    EXPECT_TRUE(std::equal(signal.begin(), signal.end(), recorded.begin() + static_cast<long>(first)));
    unlink(in.c_str());
    unlink(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Widths, WavPlayTest,
                         ::testing::Values(Played{SF_FORMAT_PCM_16, 16, qtr5wavplay::BusSpeed::Super},
                                           Played{SF_FORMAT_PCM_24, 24, qtr5wavplay::BusSpeed::High},
                                           Played{SF_FORMAT_PCM_32, 32, qtr5wavplay::BusSpeed::Full}));

TEST(WavPlay, FilesTheUnitCannotPlayAreRefused) {
    const std::string path = TempPath("refused.wav");
    struct Case {
        int rate, channels, subformat;
        const char* message;
    };
    const Case cases[] = {
        {22050, 2, SF_FORMAT_PCM_16, "does not run at 22050 Hz"},
        {48000, 3, SF_FORMAT_PCM_16, "offers no 3-channel"},
        {48000, 2, SF_FORMAT_PCM_U8, "no 16-, 24- or 32-bit PCM"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Write(path, c.rate, c.channels, c.subformat, Signal(100, c.channels, 16)));
        qtr5wavplay::Options options;
        options.input = path;
        const qtr5wavplay::Result result = qtr5wavplay::PlayAndRecord(options, nullptr);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
    }
    qtr5wavplay::Options missing;
    missing.input = TempPath("missing.wav");
    EXPECT_EQ(qtr5wavplay::PlayAndRecord(missing, nullptr).exitCode, 1);
    unlink(path.c_str());
}

}  // namespace
