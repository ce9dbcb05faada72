// Trace providers: choosing level and flags from QTR5_TRACE and from
// WppEnableProvider, and the lines written to QTR5_TRACE_FILE.
#define WPP_PROVIDER_NAME wpptest
#include <wpptrace.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

WPP_DEFINE_PROVIDER();

namespace {

// The trace file is chosen once per process, at the first line written, so it is
// set before any test runs. It starts with a line that must survive (appending).
std::string MakeTraceFile() {
    // mkdtemp writes the unique name over the six X characters in place, so this has to be a
    // writable array and not a pointer to a literal.
    char folder[] = "/tmp/qtr5-wpptrace-XXXXXX";
    if (!mkdtemp(folder)) return {};
    std::string path = std::string(folder) + "/trace.log";
    std::ofstream(path) << "existing line\n";
    setenv("QTR5_TRACE_FILE", path.c_str(), 1);
    return path;
}

// Runs during static initialization, ahead of main, which is how the variable is set before gtest
// starts a test.
const std::string kTraceFile = MakeTraceFile();

// Reads the whole file again on each call and returns the lines containing the marker, without
// their newline. The tests share one file, so each needs markers that no other test writes.
std::vector<std::string> TraceLines(const std::string& marker) {
    std::vector<std::string> lines;
    std::ifstream in(kTraceFile);
    for (std::string line; std::getline(in, line);) {
        if (line.find(marker) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

class TraceOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // Named explicitly before the provider is initialized, so the level and flags here do not
        // depend on a QTR5_TRACE set outside.
        WppEnableProvider("wpptest", TRACE_LEVEL_INFORMATION, 0x2);
        WPP_INIT_TRACING();
    }
    void TearDown() override { WPP_CLEANUP(); }
};

TEST(TraceSettings, FromEnvironment) {
    struct Case {
        const char* setting;
        int level;
        ULONG flags;
    };
    // An entry is name:level with optional flags, and entries are separated by commas. Flags are
    // read as hexadecimal with or without 0x, so "alpha:5:10" gives 0x10; left out, they become
    // all ones. The provider's own entry beats "*" in either order: "*:5,alpha:2:1" gives level 2.
    // A malformed entry leaves the provider off.
    const Case cases[] = {
        {"alpha:4", 4, 0xFFFFFFFF},
        {"alpha:4:0x3", 4, 0x3},
        {"alpha:5:10", 5, 0x10},
        {"beta:2,alpha:3:ff", 3, 0xFF},
        {" alpha : 2 ", 2, 0xFFFFFFFF},
        {"*:3", 3, 0xFFFFFFFF},
        {"alpha:2,*:5", 2, 0xFFFFFFFF},
        {"*:5,alpha:2:1", 2, 0x1},
        {"beta:4", 0, 0},
        {"alpha:0", 0, 0},
        {"alpha", 0, 0},
        {"alpha:x", 0, 0},
        {"alpha:4:zz", 0, 0},
        {"alpha:-1", 0, 0},
        {"alpha:4:,", 0, 0},
        {"", 0, 0},
        {",,alpha:1,,", 1, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        setenv("QTR5_TRACE", c.setting, 1);
        // A new provider per case. Its name must be one never passed to WppEnableProvider, since
        // such a choice would override the setting under test.
        WPP_PROVIDER provider = {"alpha", 0, 0, 0};
        WppInitTracing(&provider);
        EXPECT_EQ(provider.Level, c.level) << c.setting;
        EXPECT_EQ(provider.Flags, c.flags) << c.setting;
        EXPECT_EQ(provider.Initialized, 1);
        WppCleanup(&provider);
        EXPECT_EQ(provider.Level, 0) << "cleanup turns the provider off";
        EXPECT_EQ(provider.Initialized, 0);
    }
    unsetenv("QTR5_TRACE");
}

TEST(TraceSettings, EnableProviderBeforeAndAfterInit) {
    setenv("QTR5_TRACE", "delta:1:1", 1);
    // No provider named delta exists yet, so the choice has to be kept by name until
    // WppInitTracing looks for it.
    WppEnableProvider("delta", 5, 0xF0);
    WPP_PROVIDER delta = {"delta", 0, 0, 0};
    WppInitTracing(&delta);
    EXPECT_EQ(delta.Level, 5) << "an explicit choice wins over the environment";
    EXPECT_EQ(delta.Flags, 0xF0u);

    WppEnableProvider("delta", 2, 0x1);
    EXPECT_EQ(delta.Level, 2) << "a running provider follows at once";
    EXPECT_EQ(delta.Flags, 0x1u);

    WPP_PROVIDER other = {"epsilon", 0, 0, 0};
    WppInitTracing(&other);
    EXPECT_EQ(other.Level, 0) << "other providers are untouched";

    // Level 0 switches the provider off and clears the flags too, although 0xFF is passed.
    WppEnableProvider("delta", 0, 0xFF);
    EXPECT_EQ(delta.Level, 0);
    EXPECT_EQ(delta.Flags, 0u);

    WppCleanup(&delta);
    WppCleanup(&other);
    WppEnableProvider("delta", 4, 1);
    EXPECT_EQ(delta.Level, 0) << "a cleaned-up provider is no longer registered";
    unsetenv("QTR5_TRACE");
}

TEST_F(TraceOutput, LineFormat) {
    TraceEvents(TRACE_LEVEL_INFORMATION, 0x2, "format-marker %lu %!STATUS! %s\n", ULONG(7), 0xC0000001u, "end");
    // The argument is UTF-16 while the file holds UTF-8, so the single unit 00E9 is expected back
    // as the two bytes C3 A9.
    TraceEventsW(TRACE_LEVEL_ERROR, 0x2, u"wide-marker %s %d", u"caf\u00e9", -3);
    EXPECT_EQ(TraceLines("format-marker"),
              std::vector<std::string>{"[wpptest] L4 TestBody: format-marker 7 0xC0000001 end"});
    EXPECT_EQ(TraceLines("wide-marker"), std::vector<std::string>{"[wpptest] L2 TestBody: wide-marker caf\xC3\xA9 -3"});
    std::ifstream in(kTraceFile);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "existing line") << "the file is appended to";
}

TEST_F(TraceOutput, DisabledTracesWriteNothingAndEvaluateNothing) {
    int evaluated = 0;
    auto argument = [&] { return ++evaluated; };
    // The level is above the enabled one here, and in the next call the flag 0x4 misses the mask
    // 0x2. Either mismatch must skip the argument expressions as well as the output.
    TraceEvents(TRACE_LEVEL_VERBOSE, 0x2, "off-marker level %d", argument());
    TraceEvents(TRACE_LEVEL_ERROR, 0x4, "off-marker flag %d", argument());
    WppTraceMessage(&WPP_GLOBAL_Control, TRACE_LEVEL_VERBOSE, 0x2, "direct", "off-marker direct");
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(TraceLines("off-marker").empty());

    // The error trace that follows passes both level and flags, so only the cleanup can silence
    // it. TearDown then cleans up a second time, which has to be harmless.
    WPP_CLEANUP();
    TraceEvents(TRACE_LEVEL_ERROR, 0x2, "off-marker after cleanup");
    EXPECT_TRUE(TraceLines("off-marker").empty());
}

TEST_F(TraceOutput, ConcurrentLinesStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++) {
                TraceEvents(TRACE_LEVEL_INFORMATION, 0x2, "race-marker %d %d %s", t, i, "tail");
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<std::string> lines = TraceLines("race-marker");
    // 8 threads of 200 lines make 1600. Two lines run together would lower the count.
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    std::vector<int> perThread(kThreads);
    for (const std::string& line : lines) {
        int t = -1, i = -1;
        char tail[8] = {};
        ASSERT_EQ(sscanf(line.c_str(), "[wpptest] L4 operator(): race-marker %d %d %7s", &t, &i, tail), 3) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_STREQ(tail, "tail");
        // perThread[t] holds the next number expected from thread t, so a lost, repeated or
        // reordered line shows up here.
        EXPECT_EQ(i, perThread[t]++) << "one thread's lines keep their order";
    }
}

}  // namespace
