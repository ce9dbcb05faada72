// Programs started with CreateProcessW: no shell, a waitable process handle
// with the exit code, Windows command-line words, letter case of paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include <winfmt.h>

#include "hosttest.h"

namespace {

// Starts small host programs through CreateProcessW and checks what the caller can observe of
// them. Tests that care about the exit code go through Run, which starts one program, waits for it
// and returns its code. Tests that need live handles or the reason for a refusal call
// CreateProcessW themselves and read GetLastError right after it.
constexpr DWORD kLong = 30000;

class ProcessTest : public ::testing::Test {
protected:
    qtr5test::TestHost host;

    // Starts the program and answers its exit code, or ~0u when it did not start.
    DWORD Run(LPCWSTR application, const char16_t* commandLine = nullptr) {
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        // CreateProcessW may write to its command line, so it gets a copy this call owns. Without
        // a command line the copy goes unused and NULL is passed.
        std::u16string line = commandLine ? commandLine : u"";
        if (!CreateProcessW(application, commandLine ? line.data() : NULL, NULL, NULL, FALSE,
                            CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, NULL, NULL, &startup, &info))
            return ~0u;
        EXPECT_EQ(WaitForSingleObject(info.hProcess, kLong), WAIT_OBJECT_0);
        // The main thread must have ended with the process, so its handle is expected to be
        // signalled already and gets no waiting time.
        EXPECT_EQ(WaitForSingleObject(info.hThread, 0), WAIT_OBJECT_0);
        DWORD code = ~0u;
        EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return code;
    }
};

TEST_F(ProcessTest, ProcessHandleIsSignalledWithTheProgramsExitCode) {
    EXPECT_EQ(Run(TEXT("/bin/true")), 0u);
    EXPECT_EQ(Run(TEXT("/bin/false")), 1u);
}

TEST_F(ProcessTest, RunningProgramIsStillActive) {
    STARTUPINFOW startup = {};
    PROCESS_INFORMATION info = {};
    WCHAR line[] = TEXT("/bin/sleep 30");
    ASSERT_TRUE(CreateProcessW(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info));
    // The program sleeps for 30 seconds, so a 50 ms wait has to time out.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    // The reported process id doubles as the host's pid. Killing the program spares the test the
    // full sleep and shows that a death by signal also signals the handle.
    kill(static_cast<pid_t>(info.dwProcessId), SIGKILL);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, kLong), WAIT_OBJECT_0);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

TEST_F(ProcessTest, CommandLineWordsFollowWindowsQuoting) {
    // test(1) answers 0 only when it sees exactly the words meant.
    struct Case {
        const char16_t* line;
        DWORD code;
    } cases[] = {
        {u"/usr/bin/test \"a b\" = \"a b\"", 0},
        {u"/usr/bin/test a = \"a b\"", 1},
        {u"/usr/bin/test \"say \\\"hi\\\"\" = \"say \\\"hi\\\"\"", 0},
        {u"/usr/bin/test x\\\\y = \"x\\\\y\"", 0},  // backslashes not before a quote stay
    };
    // With no application name, the program is the first word of the line. The second case expects
    // 1, so a start that answered 0 whatever its words were would not pass.
    for (auto& c : cases) EXPECT_EQ(Run(NULL, c.line), c.code) << winfmt::Utf16ToUtf8(c.line);
}

TEST_F(ProcessTest, PathsIgnoreLetterCaseAndBadStartsAreRefused) {
    std::string dir = host.dir() + "/Panel Dir";
    std::filesystem::create_directory(dir);
    std::filesystem::copy_file("/bin/true", dir + "/ControlPanel.EXE");
    // Both the directory and the file name differ in case from what was created; the host's own
    // directory part is left as it is.
    std::u16string lower = winfmt::Utf8ToUtf16((host.dir() + "/panel dir/controlpanel.exe").c_str());
    EXPECT_EQ(Run(lower.c_str()), 0u);

    STARTUPINFOW startup = {};
    PROCESS_INFORMATION info = {};
    std::u16string missing = winfmt::Utf8ToUtf16((host.dir() + "/none.exe").c_str());
    EXPECT_FALSE(CreateProcessW(missing.c_str(), NULL, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(CreateProcessW(NULL, NULL, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The same program starts in another test, so the refusal here comes from the flag.
    EXPECT_FALSE(
        CreateProcessW(TEXT("/bin/true"), NULL, NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &startup, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

}  // namespace
