// The control panel program itself: its window, a second start that brings
// the running one to the front and ends without a window, and the close box.
#include <windows.h>

#include <commctrl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "hosttest.h"
#include "unitsmachine.h"

extern char** environ;

namespace {

constexpr char16_t kTitle[] = u"VORA QTR-5 Control Panel";

pid_t StartProgram() {
    std::string program = QTR5_CONTROL_PANEL_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
}

// The exit code, or -1 when it did not end in time (it is killed then).
int WaitForExit(pid_t pid) {
    int status = 0;
    bool ended = qtr5test::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends the program should the test stop early.
struct Reaper {
    pid_t pid;
    ~Reaper() {
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Only the top-level window is seen from another process; the dialog's
// controls are tested in the dialog's own process.
HWND WaitForWindow() {
    HWND window = NULL;
    qtr5test::Eventually([&] {
        window = FindWindowW(NULL, kTitle);
        return window != NULL && IsWindowVisible(window);
    });
    return window;
}

TEST(ProgramTest, TheWindowComesUpAndASecondStartBringsItToTheFront) {
    qtr5test::UnitsMachine machine;
    machine.Plug("SN-A");
    machine.Plug("SN-B");
    const pid_t first = StartProgram();
    Reaper reaper{first};
    const HWND window = WaitForWindow();
    ASSERT_NE(window, HWND(NULL));

    // Another window in front, then a second start.
    ShowWindow(window, SW_MINIMIZE);
    const pid_t second = StartProgram();
    EXPECT_EQ(WaitForExit(second), 0);
    EXPECT_EQ(GetForegroundWindow(), window);
    EXPECT_FALSE(IsIconic(window));
    EXPECT_EQ(FindWindowExW(NULL, window, NULL, kTitle), HWND(NULL));  // no window of its own

    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForExit(first), 0);
}

// The dialog has no buttons: Enter still reaches its OK and Esc its Cancel,
// and either ends the program.
TEST(ProgramTest, EnterAndEscEndTheProgram) {
    qtr5test::UnitsMachine machine;
    machine.Plug("SN-A");
    for (WPARAM key : {VK_RETURN, VK_ESCAPE}) {
        SCOPED_TRACE(key);
        const pid_t program = StartProgram();
        Reaper reaper{program};
        const HWND window = WaitForWindow();
        ASSERT_NE(window, HWND(NULL));
        PostMessageW(window, WM_KEYDOWN, key, 0);
        PostMessageW(window, WM_KEYUP, key, 0);
        EXPECT_EQ(WaitForExit(program), 0);
        EXPECT_FALSE(IsWindow(window));
    }
}

}  // namespace
