// The test ASIO host against the tests' own ASIO driver (a stand-in for the
// real one): registration and the driver list, the driver's report, and
// streaming runs through channel selections with loopback, WAV play and
// record, both switch callbacks, outputReady and a reset request.
#include <windows.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include <winfmt.h>

#include "asiohost.h"
#include "hosttest.h"
#include "testasiodriver.h"

// Handed to posix_spawn, so that the spawned host runs with this test's environment.
extern char** environ;

namespace {

using asiohost::Command;
using asiohost::Options;
using asiohost::Result;

// Registers the test driver through the host's own command before each test and runs the host
// inside the test process, with its text caught in memory. The tests steer the driver through
// environment variables, which have to be set before Run.
class AsioHostTest : public ::testing::Test {
protected:
    qtr5test::TestHost host;

    void SetUp() override {
        Options registration;
        registration.command = Command::Register;
        registration.modulePath = QTR5_TEST_ASIO_DRIVER;
        // A failure here is fatal in SetUp, so the test body does not run without a driver.
        ASSERT_EQ(Run(registration).exitCode, 0) << output;
    }
    void TearDown() override {
        // The variables belong to the process and would otherwise change how the driver behaves in
        // the next test.
        for (const char* name : {testasio::kResetAfterVariable, testasio::kSlipAfterVariable, testasio::kFaultVariable})
            unsetenv(name);
    }

    Result Run(const Options& options) {
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        Result result = asiohost::Run(options, out);
        // The stream's buffer and size are final only after fclose, and the buffer is then ours to
        // free. The string output holds the text of the latest run alone.
        fclose(out);
        output.assign(text, size);
        free(text);
        return result;
    }
    // Finds the text anywhere in the output, so a part of a line is enough.
    bool Printed(const std::string& line) const { return output.find(line) != std::string::npos; }

    static Options Streaming(long frames, unsigned long long periods) {
        Options options;
        options.bufferSize = frames;
        options.periods = periods;
        // Keeps progress text out of the captured output. Channel selections stay at their
        // defaults, and tests that need certain channels clear allInputs or allOutputs themselves.
        options.progress = false;
        return options;
    }
    std::string File(const char* name) const { return host.dir() + "/" + name; }

    std::string output;
};

std::u16string ReadString(HKEY root, const char16_t* path, const char16_t* name) {
    WCHAR text[400] = {};
    // The last character is held back from the query, so the text ends in a zero even when the
    // stored value does not.
    DWORD size = sizeof text - sizeof(WCHAR), type = 0;
    HKEY key;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"(no key)";
    // A null name reads the key's default value. Failures come back as marker texts, which then
    // show in the failed comparison.
    LSTATUS status = RegQueryValueExW(key, name, NULL, &type, reinterpret_cast<LPBYTE>(text), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::u16string(text) : u"(no value)";
}

// Frames of a 32-bit WAV file, interleaved.
std::vector<int32_t> ReadWav(const std::string& path, int* channels) {
    // libsndfile wants the structure zeroed before it opens a file for reading. When the open
    // fails the result is empty and the channel count is left as the caller set it.
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::vector<int32_t> samples(static_cast<size_t>(info.frames * info.channels));
    sf_readf_int(file, samples.data(), info.frames);
    sf_close(file);
    *channels = info.channels;
    return samples;
}

TEST_F(AsioHostTest, RegistrationMakesTheDriverFoundByItsClassId) {
    // A class id in braces takes 38 characters and a terminating zero, so 40 is enough.
    WCHAR clsid[40];
    StringFromGUID2(CLSID_Qtr5TestAsio, clsid, 40);
    std::u16string classKey = u"CLSID\\" + std::u16string(clsid);
    std::u16string path = winfmt::Utf8ToUtf16(QTR5_TEST_ASIO_DRIVER);
    // The path is expected in the registry in lower case. Only A to Z are changed, and adding 32
    // turns Q into q.
    for (auto& c : path)
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, (classKey + u"\\InprocServer32").c_str(), NULL), path);
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, (classKey + u"\\InprocServer32").c_str(), u"ThreadingModel"), u"Apartment");
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\QTR5 Test ASIO Driver", u"CLSID"), clsid);

    Options list;
    list.command = Command::List;
    Result listed = Run(list);
    ASSERT_EQ(listed.drivers.size(), 1u);
    EXPECT_EQ(listed.drivers[0], "QTR5 Test ASIO Driver");

    Options unregistration;
    unregistration.command = Command::Unregister;
    unregistration.modulePath = QTR5_TEST_ASIO_DRIVER;
    EXPECT_EQ(Run(unregistration).exitCode, 0);
    // The same list command is run again, so this shows that unregistering took away the entry
    // found above. With no driver left, Info has to fail with a message instead of reporting
    // nothing.
    EXPECT_TRUE(Run(list).drivers.empty());
    Options info;
    info.command = Command::Info;
    Result missing = Run(info);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.error, "no ASIO driver is registered");
}

TEST_F(AsioHostTest, InfoReportsChannelsNamesSizesAndLatencies) {
    Options info;
    info.command = Command::Info;
    Result result = Run(info);
    ASSERT_EQ(result.exitCode, 0) << result.error;
    EXPECT_EQ(result.inputs, testasio::kInputs);
    EXPECT_EQ(result.outputs, testasio::kOutputs);
    // Channel numbers in the report count from 0, while the driver's names count from 1: output 1
    // is the one called "Out 2".
    for (const char* line :
         {"driver: QTR5 Test ASIO (version 1)", "channels: 4 in, 2 out", "input 2: \"Ramp In 1\" group 0 type Int32LSB",
          "output 1: \"Out 2\"", "buffer sizes: min 32 max 4096 preferred 256 granularity -1",
          "rates offered: 44100 48000 96000", "clock source 0: Internal (current)",
          "latencies: input 256 output 256 samples"})
        EXPECT_TRUE(Printed(line)) << line << "\n" << output;
}

// The pattern looped back on every pair comes back whole, at the driver's
// delay: the reported latencies plus what they leave out.
TEST_F(AsioHostTest, LoopbackMeasuresTheRoundTripOnEveryPair) {
    // Small and larger buffers are mixed with both forms of the switch callback and with
    // outputReady on and off.
    struct Case {
        long frames;
        bool timeInfo;
        bool outputReady;
    } cases[] = {{64, true, false}, {256, false, true}, {32, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        Options options = Streaming(c.frames, 40);
        options.loopback = true;
        options.allInputs = false;
        // Two inputs give two loopback pairs, each checked on its own below.
        options.inputs = {0, 1};
        options.timeInfo = c.timeInfo;
        options.outputReady = c.outputReady;
        Result result = Run(options);
        ASSERT_EQ(result.exitCode, 0) << result.error << output;
        EXPECT_EQ(result.periods, 40u);
        EXPECT_EQ(result.usedTimeInfo, c.timeInfo);
        EXPECT_EQ(result.inputLatency + result.outputLatency, 2 * c.frames);
        ASSERT_EQ(result.loopback.size(), 2u);
        for (auto& pair : result.loopback) {
            EXPECT_TRUE(pair.locked);
            // With 64 frames the reported latencies add up to 128, and the 13 extra frames make
            // the round trip 141.
            EXPECT_EQ(pair.roundTrip, 2 * c.frames + testasio::kLoopbackExtraFrames);
            EXPECT_EQ(pair.mismatched, 0u);
            // Nothing can be checked until the first played frame is back, so the delay is missing
            // from the total: 40 periods of 64 are 2560 frames, less 141 leaves 2419.
            EXPECT_EQ(pair.verified, 40u * c.frames - static_cast<unsigned long long>(pair.roundTrip));
        }
        EXPECT_TRUE(Printed("difference 13;")) << output;
    }
}

// A frame held back once: one frame fails the check, the lock moves to the
// new delay, and the drift is that frame.
TEST_F(AsioHostTest, LoopbackSlipShowsAsDrift) {
    // Must be set before Run, which is when the driver is loaded and streams.
    setenv(testasio::kSlipAfterVariable, "10", 1);
    Options options = Streaming(64, 40);
    options.loopback = true;
    options.allInputs = false;
    options.inputs = {0};
    Result result = Run(options);
    ASSERT_EQ(result.exitCode, 0) << result.error;
    ASSERT_EQ(result.loopback.size(), 1u);
    // The delay begins at 141 frames and is 142 after the slip. The last round trip equals the
    // largest, which shows that the lock stayed at the new delay, and one relock shows that it
    // moved just once.
    const asiohost::LoopbackPair& pair = result.loopback[0];
    EXPECT_EQ(pair.relocks, 1u);
    EXPECT_EQ(pair.minRoundTrip, 2 * 64 + testasio::kLoopbackExtraFrames);
    EXPECT_EQ(pair.maxRoundTrip, pair.minRoundTrip + 1);
    EXPECT_EQ(pair.roundTrip, pair.maxRoundTrip);
    EXPECT_EQ(pair.mismatched, 1u);
    EXPECT_TRUE(Printed("drift 1 samples (1 relocks)")) << output;
}

// The driver claims success or gives absurd counts, and the host has to stop with an error of its
// own instead of using null buffers or sizing anything by 1073741824 channels.
TEST_F(AsioHostTest, BrokenDriverAnswersAreReportedNotFollowed) {
    struct Case {
        const char* fault;
        const char* error;
    } cases[] = {
        {"null-buffers", "createBuffers answered ASE_OK without buffers"},
        {"huge-channels", "the driver reports 1073741824 inputs and 1073741824 outputs"},
    };
    for (const Case& c : cases) {
        // The 1 lets the second case replace the value left by the first.
        setenv(testasio::kFaultVariable, c.fault, 1);
        Result result = Run(Streaming(64, 4));
        EXPECT_EQ(result.exitCode, 1) << c.fault;
        EXPECT_EQ(result.error, c.error);
    }
}

TEST_F(AsioHostTest, RecordedRampIsSampleExact) {
    Options options = Streaming(128, 20);
    options.allInputs = false;
    options.inputs = {2, 3};
    // With no outputs listed this run only records.
    options.allOutputs = false;
    options.record = File("ramp.wav");
    ASSERT_EQ(Run(options).exitCode, 0) << output;
    int channels = 0;
    std::vector<int32_t> samples = ReadWav(options.record, &channels);
    ASSERT_EQ(channels, 2);
    // Two channels, 20 periods of 128 frames: 5120 samples. A lost or doubled period would change
    // the count.
    ASSERT_EQ(samples.size(), 2u * 20 * 128);
    for (size_t frame = 0; frame < samples.size() / 2; ++frame) {
        // Computed unsigned, so that a long ramp wraps around instead of overflowing a signed
        // integer. The ramp has to start at 0 in the first recorded frame, and the second channel
        // is its negative; swapped or shifted channels therefore fail.
        auto ramp = static_cast<int32_t>(static_cast<uint32_t>(frame) * testasio::kRampStep);
        ASSERT_EQ(samples[2 * frame], ramp) << frame;
        ASSERT_EQ(samples[2 * frame + 1], static_cast<int32_t>(0u - static_cast<uint32_t>(ramp))) << frame;
    }
}

TEST_F(AsioHostTest, PlayedFileComesBackOnTheLoopInputs) {
    constexpr long kFrames = 64;
    // 128 frames of buffering and 13 extra make 141.
    const LONG delay = 2 * kFrames + testasio::kLoopbackExtraFrames;
    std::vector<int32_t> played(2 * 30 * kFrames);
    // Spreads the values over the whole range, so that neighbouring samples differ and a shift by
    // a frame is noticed. The mask leaves the low byte 0.
    for (size_t i = 0; i < played.size(); ++i) played[i] = static_cast<int32_t>((i * 2654435761u) & 0xFFFFFF00u);
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 2;
    // 32-bit samples pass through the file unchanged, which the exact comparison below relies on.
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    SNDFILE* file = sf_open(File("play.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_writef_int(file, played.data(), static_cast<sf_count_t>(played.size() / 2));
    sf_close(file);

    Options options = Streaming(kFrames, 30);
    options.allInputs = false;
    options.inputs = {0, 1};
    options.play = File("play.wav");
    options.record = File("back.wav");
    ASSERT_EQ(Run(options).exitCode, 0) << output;
    int channels = 0;
    std::vector<int32_t> recorded = ReadWav(options.record, &channels);
    // The recording is as long as the run, not longer by the delay: of 1920 played frames the last
    // 141 are not in it.
    ASSERT_EQ(recorded.size(), played.size());
    for (size_t frame = 0; frame < recorded.size() / 2; ++frame)
        for (size_t c = 0; c < 2; ++c) {
            // Silence up to frame 140, then frame 141 has to equal played frame 0. The test on the
            // delay also keeps the unsigned subtraction from going below 0.
            int32_t expected = frame < static_cast<size_t>(delay) ? 0 : played[2 * (frame - delay) + c];
            ASSERT_EQ(recorded[2 * frame + c], expected) << frame << " " << c;
        }
}

TEST_F(AsioHostTest, ResetRequestEndsTheRun) {
    setenv(testasio::kResetAfterVariable, "5", 1);
    // 1000 periods are only an upper limit; the request has to end the run earlier.
    Options options = Streaming(64, 1000);
    Result result = Run(options);
    // A reset has an exit code of its own, apart from the 1 that errors give.
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_TRUE(result.resetRequested);
    EXPECT_LT(result.periods, 1000u);
    EXPECT_TRUE(Printed("reset request from the driver")) << output;
}

// Each case breaks one thing: the driver has inputs 0 to 3, takes sizes from 32 to 4096 that are
// powers of two, and offers 44100, 48000 and 96000. So 100 is refused though it is within the
// limits, and 8192 though it is a power of two.
TEST_F(AsioHostTest, RefusedSelectionsAndSizesAreReported) {
    struct Case {
        std::vector<long> inputs;
        long frames;
        double rate;
        const char* error;
    } cases[] = {
        {{9}, 64, 0, "input 9 does not exist"},
        {{0}, 100, 0, "createBuffers answered -998"},
        {{0}, 8192, 0, "createBuffers answered -998"},
        {{0}, 64, 22050, "setSampleRate(22050.000000) answered -995"},
    };
    for (const Case& c : cases) {
        Options options = Streaming(c.frames, 2);
        options.allInputs = false;
        options.inputs = c.inputs;
        options.rate = c.rate;
        Result result = Run(options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.error, c.error);
    }
    Options named = Streaming(64, 2);
    named.driver = "Other";
    EXPECT_EQ(Run(named).error, "no ASIO driver named \"Other\"");
}

// Parsing needs no driver, so this test does without the fixture.
TEST(AsioHostOptions, CommandLinesParseOrAreRefused) {
    struct Case {
        std::vector<const char*> args;
        bool parses;
    } cases[] = {
        {{"--info", "--driver", "X"}, true},
        {{"--inputs", "0,2,5", "--outputs", "none", "--buffer", "64"}, true},
        {{"--inputs", "0,,2"}, false},
        {{"--inputs", "-1"}, false},
        {{"--buffer"}, false},
        {{"--seconds", "soon"}, false},
        {{"--bogus"}, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("qtr5asiohost")};
        for (const char* arg : c.args) argv.push_back(const_cast<char*>(arg));
        // New for each case, so that nothing parsed earlier carries over.
        Options options;
        std::string error;
        EXPECT_EQ(asiohost::ParseOptions(static_cast<int>(argv.size()), argv.data(), &options, &error), c.parses)
            << c.args[0] << " " << error;
    }
    Options options;
    std::string error;
    char* argv[] = {const_cast<char*>("qtr5asiohost"), const_cast<char*>("--inputs"), const_cast<char*>("0,2,5"),
                    const_cast<char*>("--outputs"), const_cast<char*>("none")};
    ASSERT_TRUE(asiohost::ParseOptions(5, argv, &options, &error));
    // Naming channels has to switch off the matching "all" flag. For "none" that flag is the only
    // sign, since the list is empty either way.
    EXPECT_FALSE(options.allInputs);
    EXPECT_EQ(options.inputs, (std::vector<long>{0, 2, 5}));
    EXPECT_FALSE(options.allOutputs);
    EXPECT_TRUE(options.outputs.empty());
}

// The program itself, a process of its own on the same machine.
TEST_F(AsioHostTest, ProgramStreamsInAProcessOfItsOwn) {
    std::string log = File("host.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only descriptor 1, the standard output, goes to the log; errors still appear in the test's
    // own output.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] = {QTR5_ASIOHOST, "--loopback", "--inputs", "0,1", "--periods", "20", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, QTR5_ASIOHOST, &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The log is read after the program has ended, so that it is complete.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // The exit code means something only after a normal exit; a program killed by a signal fails
    // here too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
    EXPECT_NE(text.str().find("streaming: "), std::string::npos) << text.str();  // the progress line
    // No buffer size was given, and 512 is twice the driver's preferred 256; with the 13 extra
    // frames that makes 525.
    EXPECT_NE(text.str().find("round trip 525 samples measured, 512 reported"), std::string::npos) << text.str();
}

}  // namespace
