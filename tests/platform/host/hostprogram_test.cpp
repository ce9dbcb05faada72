// The qtr5host program: it serves on its folder, refuses a second host on the
// same folder, and stops cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "hosttest.h"

extern char** environ;

namespace {

struct Program {
    pid_t pid = -1;
    int out = -1;  // its standard output
};

Program StartProgram(const std::string& dir) {
    Program p;
    int fds[2];
    if (pipe(fds) != 0) return p;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string exe = QTR5HOST_PROGRAM, state = "--state";
    char* argv[] = {exe.data(), state.data(), const_cast<char*>(dir.c_str()), nullptr};
    posix_spawn(&p.pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    p.out = fds[0];
    return p;
}

// Reads the program's output up to a line containing want (or its end).
std::string ReadUntil(int fd, const std::string& want) {
    std::string text;
    char c;
    while (text.find(want) == std::string::npos && read(fd, &c, 1) == 1) text += c;
    return text;
}

int Wait(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(HostProgram, ServesRefusesASecondHostAndStopsOnSignal) {
    qtr5test::TempDir dir;
    Program first = StartProgram(dir.path());
    ASSERT_GT(first.pid, 0);
    EXPECT_NE(ReadUntil(first.out, "serving on").find("serving on"), std::string::npos);
    Program second = StartProgram(dir.path());
    std::string refused = ReadUntil(second.out, "already running");
    EXPECT_EQ(Wait(second.pid), 1);
    EXPECT_NE(refused.find("already running"), std::string::npos);
    kill(first.pid, SIGTERM);
    EXPECT_NE(ReadUntil(first.out, "stopped").find("stopped"), std::string::npos);
    EXPECT_EQ(Wait(first.pid), 0);
    EXPECT_EQ(access((dir.path() + "/registry.db").c_str(), F_OK), 0);
    close(first.out);
    close(second.out);
}

TEST(HostProgram, OneFolderTakesOneHostInProcessToo) {
    qtr5test::TempDir dir;
    qtr5host::HostConfig config;
    config.stateDir = dir.path();
    qtr5host::Host a(config), b(config);
    std::string error;
    ASSERT_TRUE(a.Start(&error)) << error;
    EXPECT_FALSE(b.Start(&error));
    EXPECT_NE(error.find("already running"), std::string::npos);
    a.Stop();
    EXPECT_TRUE(b.Start(&error)) << error;
}

}  // namespace
