// The qtr5host program: it serves on its folder, refuses a second host on the
// same folder, stops cleanly on SIGTERM, refuses a registry it cannot read,
// and keeps every registry change it answered when it is killed.
#include <windows.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hosttest.h"
#include "rawclient.h"

// Runs the real host executable on a temporary folder and judges it from outside: by what it
// prints, its exit status, the files it leaves and what registry clients get from it. A test
// starts it, reads its output up to "serving on" as the sign that requests can be sent, then ends
// it with a signal and reaps it. One test starts two host objects in this process instead, to see
// that the folder is exclusive there as well.
extern char** environ;

namespace {

// Both fields stay -1 when the output pipe cannot be made.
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
    // Standard error goes into the same pipe, so a refusal is found whichever stream it is printed
    // on.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string exe = QTR5HOST_PROGRAM, state = "--state";
    char* argv[] = {exe.data(), state.data(), const_cast<char*>(dir.c_str()), nullptr};
    posix_spawn(&p.pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end. While it is open, a program that exits
    // without printing the wanted text never gives ReadUntil an end of file.
    close(fds[1]);
    p.out = fds[0];
    return p;
}

// Reads the program's output up to a line containing want (or its end).
std::string ReadUntil(int fd, const std::string& want) {
    std::string text;
    // Reading byte by byte leaves everything after the match in the pipe, so a test can wait for
    // "serving on" and later for "stopped" on the same descriptor.
    char c;
    while (text.find(want) == std::string::npos && read(fd, &c, 1) == 1) text += c;
    return text;
}

// Folds both ways of ending into one number, as a shell does: exit status 1 gives 1, death by
// SIGKILL (9) gives 128 + 9 = 137.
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

std::string Contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(HostProgram, RefusesToStartOverARegistryItCannotRead) {
    qtr5test::TempDir dir;
    const std::string store = "not a database at all", cut = "; registry of the simulated machine\n[\\Registry\\Ma";
    std::ofstream(dir.path() + "/registry.db") << store;
    std::ofstream(dir.path() + "/registry.txt") << cut;
    Program host = StartProgram(dir.path());
    ASSERT_GT(host.pid, 0);
    std::string said = ReadUntil(host.out, "\n");
    // A host that did start would run on, and the Wait below would never return. Killed, it gives
    // 137 and fails the expectation instead.
    if (said.find("serving on") != std::string::npos) kill(host.pid, SIGKILL);
    EXPECT_EQ(Wait(host.pid), 1);
    EXPECT_NE(said.find("not starting"), std::string::npos) << said;
    // Refusing is not enough: both files must still hold the same bytes, so nothing was replaced
    // by an empty registry.
    EXPECT_EQ(Contents(dir.path() + "/registry.db"), store);
    EXPECT_EQ(Contents(dir.path() + "/registry.txt"), cut);
    close(host.out);
}

// The reader's exit status is 2 + index, at most 2 + 199 = 201, which still fits the 8 bits of an
// exit status.
constexpr int kKilledValues = 200;
const WCHAR* kKilledKey = u"SOFTWARE\\QTR5 Killed Host";

std::u16string ValueName(DWORD i) {
    std::string name = "value " + std::to_string(i);
    return std::u16string(name.begin(), name.end());
}

// Answers 2 + the number of the first value that is not there, or 0.
QTR5_CHILD_SCENARIO(ReadKilledValues) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKilledKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 1;
    for (int i = 0; i < kKilledValues; ++i) {
        // The size is both input and output of the query, so it is set again for each value.
        DWORD value = 0, size = 4;
        if (RegQueryValueExW(key, ValueName(i).c_str(), NULL, NULL, reinterpret_cast<BYTE*>(&value), &size) !=
                ERROR_SUCCESS ||
            value != static_cast<DWORD>(i))
            return 2 + i;
    }
    RegCloseKey(key);
    return 0;
}

TEST(HostProgram, AKilledHostKeepsEveryRegistryChangeItAnswered) {
    qtr5test::TempDir dir;
    // Has to be set before the first registry call here, so that the calls reach the host on this
    // folder.
    setenv("QTR5_STATE_DIR", dir.path().c_str(), 1);
    Program host = StartProgram(dir.path());
    ASSERT_NE(ReadUntil(host.out, "serving on").find("serving on"), std::string::npos);
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKilledKey, 0, NULL, 0, KEY_WRITE, NULL, &key, NULL), ERROR_SUCCESS);
    for (DWORD i = 0; i < kKilledValues; ++i) {
        ASSERT_EQ(RegSetValueExW(key, ValueName(i).c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4),
                  ERROR_SUCCESS);
    }
    // SIGKILL leaves the host no chance to write anything on its way out, so only what was stored
    // by the time of each answer can be found again.
    kill(host.pid, SIGKILL);
    EXPECT_EQ(Wait(host.pid), 128 + SIGKILL);
    RegCloseKey(key);
    close(host.out);
    Program again = StartProgram(dir.path());
    ASSERT_NE(ReadUntil(again.out, "serving on").find("serving on"), std::string::npos);
    qtr5test::Child reader("ReadKilledValues");
    EXPECT_EQ(reader.Wait(), 0) << "2 + the first value missing";
    kill(again.pid, SIGTERM);
    EXPECT_EQ(Wait(again.pid), 0);
    close(again.out);
}

TEST(HostProgram, OneFolderTakesOneHostInProcessToo) {
    qtr5test::TempDir dir;
    qtr5host::HostConfig config;
    config.stateDir = dir.path();
    // The same configuration twice: the folder's lock must also hold between two objects of one
    // process. Once the first stops, the second can start although its earlier attempt failed.
    qtr5host::Host a(config), b(config);
    std::string error;
    ASSERT_TRUE(a.Start(&error)) << error;
    EXPECT_FALSE(b.Start(&error));
    EXPECT_NE(error.find("already running"), std::string::npos);
    a.Stop();
    EXPECT_TRUE(b.Start(&error)) << error;
}

// Counts the entries of the process's fd folder in /proc, leaving out "." and "..". Answers 0 when
// the folder cannot be opened, as for a process that is gone.
size_t OpenDescriptors(pid_t pid) {
    size_t n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// Out of descriptors, the host backs off instead of spinning and gives back
// those of connections that finished, so once the flood is gone clients are
// served again.
TEST(HostProgram, RunningOutOfDescriptorsLocksNobodyOutForGood) {
    qtr5test::TempDir dir;
    Program host = StartProgram(dir.path());
    ASSERT_GT(host.pid, 0);
    ASSERT_NE(ReadUntil(host.out, "serving on").find("serving on"), std::string::npos);
    // Taken after "serving on", so what the host needs for itself is already counted. A host with
    // 12 open descriptors gets a limit of 20, room for eight more.
    const size_t limit = OpenDescriptors(host.pid) + 8;
    struct rlimit few = {limit, limit};
    ASSERT_EQ(prlimit(host.pid, RLIMIT_NOFILE, &few, nullptr), 0);
    std::string path = dir.path() + "/" + qtr5host::kSocketName;
    std::vector<int> flood;
    for (int i = 0; i < 200; ++i) {
        // Non-blocking, so that a full backlog makes connect fail and ends the loop instead of
        // hanging the test.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            break;  // the backlog is full
        }
        flood.push_back(fd);
    }
    // Connections waiting in the backlog count too; there must be more than the host can accept,
    // or its limit would not be reached.
    ASSERT_GT(flood.size(), limit);
    // The flood must stay open until the host has really hit its limit, otherwise the recovery
    // below would prove nothing.
    EXPECT_TRUE(qtr5test::Eventually([&] { return OpenDescriptors(host.pid) >= limit; }));
    for (int fd : flood) close(fd);
    EXPECT_TRUE(qtr5test::Eventually([&] { return qtr5test::HelloAnswered(path); }));
    kill(host.pid, SIGTERM);
    EXPECT_NE(ReadUntil(host.out, "stopped").find("stopped"), std::string::npos);
    EXPECT_EQ(Wait(host.pid), 0);
    close(host.out);
}

}  // namespace
