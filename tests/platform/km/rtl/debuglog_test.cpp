// The machine's debug log and the kernel debugger prints that feed it.
#include <gtest/gtest.h>
#include <simkm/debuglog.h>
#include <wdm.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace debuglog = simkm::debuglog;
using Lines = std::vector<std::string>;

// The log is shared by the tests in the process, so each begins by emptying it. Echo is switched
// off afterwards even when a test fails or returns early.
class DebugLog : public ::testing::Test {
protected:
    void SetUp() override { debuglog::Clear(); }
    void TearDown() override { debuglog::SetEcho(false); }
};

TEST_F(DebugLog, DbgPrintSplitsIntoLines) {
    struct Case {
        const char* text;
        Lines lines;
    };
    // A newline ends a line and does not start another, so "a\nb\n" gives two lines and a lone
    // "\n" gives one empty line. Text without a newline is still logged, a carriage return before
    // the newline is dropped, and empty text adds nothing.
    const Case cases[] = {
        {"one\n", {"one"}},
        {"no newline", {"no newline"}},
        {"a\nb\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"crlf\r\n", {"crlf"}},
        {"\n", {""}},
        {"", {}},
    };
    for (const Case& c : cases) {
        debuglog::Clear();
        // The text goes in as an argument, so its characters are never read as format directives.
        DbgPrint("%s", c.text);
        EXPECT_EQ(debuglog::Lines(), c.lines) << c.text;
    }
}

TEST_F(DebugLog, DbgPrintUsesWindowsFormats) {
    WCHAR name[] = u"dev\u00e9";
    // The lengths are in bytes: four characters take 8, and with the terminator 10.
    UNICODE_STRING unicode = {8, 10, name};
    EXPECT_EQ(DbgPrint("%ld %lu %wZ %!STATUS! %I64d\n", LONG(-1), ULONG(4000000000u), &unicode, STATUS_BUFFER_OVERFLOW,
                       LONGLONG(-5)),
              ULONG(STATUS_SUCCESS));
    // The wide name comes out as UTF-8, where the accented letter takes two bytes, and the status
    // is printed as its hexadecimal value. 4000000000 does not fit a signed 32-bit LONG, so it
    // shows that %lu is read as unsigned.
    EXPECT_EQ(debuglog::Lines(), Lines{"-1 4000000000 dev\xC3\xA9 0x80000005 -5"});
}

TEST_F(DebugLog, OnePrintIsCutAt512Characters) {
    std::string text(600, 'x');
    // The cut removes 88 of the 600 characters and the newline with them, yet the rest is still
    // logged as one line.
    DbgPrint("%s\n", text.c_str());
    ASSERT_EQ(debuglog::Lines().size(), 1u);
    EXPECT_EQ(debuglog::Lines()[0], std::string(512, 'x'));
}

TEST_F(DebugLog, DbgPrintExLogsEveryLevelAndBreakPointContinues) {
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "error %d\n", 1);
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_INFO_LEVEL, "info %d\n", 2);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, 31, "any %d\n", 3);
    // The breakpoint leaves a line in the log and returns, so the print after it is still reached.
    DbgBreakPoint();
    // The double parentheses are needed because KdPrint takes the whole argument list as a single
    // macro argument.
    KdPrint(("kd %s\n", "print"));
    EXPECT_EQ(debuglog::Lines(), (Lines{"error 1", "info 2", "any 3", "DbgBreakPoint", "kd print"}));
}

TEST_F(DebugLog, BadFormatsNeverCrash) {
    EXPECT_NE(DbgPrint(nullptr), ULONG(STATUS_SUCCESS));
    EXPECT_NE(DbgPrint("half %q done"), ULONG(STATUS_SUCCESS));
    // The null format logs nothing. The unknown directive ends the second print, so the text
    // before it is kept and " done" is lost.
    EXPECT_EQ(debuglog::Lines(), Lines{"half "});
}

TEST_F(DebugLog, QueriesAndBound) {
    debuglog::Append("alpha one");
    debuglog::Append("beta");
    debuglog::Append("alpha two");
    EXPECT_TRUE(debuglog::Contains("beta"));
    EXPECT_FALSE(debuglog::Contains("gamma"));
    EXPECT_EQ(debuglog::Count("alpha"), 2u);

    debuglog::Clear();
    EXPECT_TRUE(debuglog::Lines().empty());

    constexpr int kMore = 20005;
    for (int i = 0; i < kMore; i++) debuglog::Append("line " + std::to_string(i));
    Lines lines = debuglog::Lines();
    ASSERT_EQ(lines.size(), 20000u) << "the newest 20000 lines are kept";
    EXPECT_EQ(lines.front(), "line 5");
    EXPECT_EQ(lines.back(), "line 20004");
}

TEST_F(DebugLog, EchoToStandardError) {
    debuglog::SetEcho(true);
    ::testing::internal::CaptureStderr();
    DbgPrint("echoed %d\n", 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "echoed 1\n");

    const char* fromEnvironment = std::getenv("QTR5_DEBUG_ECHO");
    // With echo forced on from outside, the check for silence below cannot hold, so the test ends
    // here.
    if (fromEnvironment && std::string(fromEnvironment) == "1") return;  // echo forced on
    debuglog::SetEcho(false);
    ::testing::internal::CaptureStderr();
    DbgPrint("quiet\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Switching the echo off affects standard error only; the line is still logged.
    EXPECT_TRUE(debuglog::Contains("quiet"));
}

TEST_F(DebugLog, ConcurrentPrintsAreAllKept) {
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++) DbgPrint("thread %d line %d\n", t, i);
        });
    }
    for (int i = 0; i < 50; i++) {
        (void)debuglog::Count("thread");  // readers run alongside the writers
    }
    for (std::thread& thread : threads) thread.join();
    // 8 threads with 500 lines each make 4000, well below the 20000 that the log keeps, so a
    // missing line was lost by the concurrent prints and not pushed out.
    EXPECT_EQ(debuglog::Count("thread "), size_t(kThreads * kLines));
    for (int t = 0; t < kThreads; t++) {
        // Counting by thread also catches lines mixed up between threads, which the total alone
        // could hide.
        EXPECT_EQ(debuglog::Count("thread " + std::to_string(t) + " line"), size_t(kLines));
    }
}

}  // namespace
