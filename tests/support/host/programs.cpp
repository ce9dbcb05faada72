// Programs started with posix_spawn and waited for with waitpid.
#include "programs.h"

#include "waituntil.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

// Starts other programs and turns their end into one number. StartProgram yields a pid that must
// go to WaitForProgram, which also reaps the process; RunProgram does both in a row.
extern char** environ;

namespace qtr5test {

pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   const std::string& output) {
    std::vector<char*> args;
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    // The additions come first because getenv answers the first match, so they win over inherited
    // variables of the same name.
    for (const std::string& each : environment) env.push_back(const_cast<char*>(each.c_str()));
    for (char** each = environ; *each; ++each) env.push_back(*each);
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty())
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Keeps what this process has printed so far ahead of the program's own output when both share
    // standard output.
    std::fflush(stdout);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int WaitForProgram(pid_t pid, int seconds) {
    // Passes on a failed start, and keeps -1 away from waitpid and kill, where it would mean any
    // child and every process.
    if (pid <= 0) return -1;
    int status = 0;
    if (seconds < 0) {
        while (waitpid(pid, &status, 0) < 0) {
        }
    } else {
        // With WNOHANG waitpid answers 0 while the program runs, so this polls until it gives the
        // pid.
        if (!testwait::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(seconds),
                                 std::chrono::milliseconds(20))) {
            kill(pid, SIGKILL);
            // Reaps the killed program, which would otherwise remain as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunProgram(const std::vector<std::string>& argv, const std::string& output) {
    return WaitForProgram(StartProgram(argv, {}, output));
}

}  // namespace qtr5test
