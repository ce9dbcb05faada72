// Test support for the host and the user-mode layer: a fresh state folder, a
// host running in the test process, and child processes that run a named
// scenario of the same test program (which then talks to the same host).
#pragma once

#include <qtr5host/host.h>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace qtr5test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A name in the temporary folder that nothing has yet, for a folder the code
// under test makes; whatever is there is removed with this.
class FreshPath {
public:
    FreshPath();
    ~FreshPath();
    const std::string& path() const { return path_; }

private:
    TempDir parent_;  // world-searchable, so that another user reaches what is made in it
    std::string path_;
};

// Another local user, for tests run as root: a child scenario becomes it
// (all its ids) before anything else; false when that failed.
inline constexpr uid_t kNobody = 65534;
bool BecomeNobody();

// A host in this process on a fresh folder; QTR5_STATE_DIR points at it, so
// this process's Win32 calls reach it too.
class TestHost {
public:
    explicit TestHost(qtr5host::HostConfig config = {});
    ~TestHost();
    bool Start();  // (re)starts on the same folder
    void Stop();
    qtr5host::Host& host() { return *host_; }
    const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    qtr5host::HostConfig config_;
    std::unique_ptr<qtr5host::Host> host_;
};

// A child process running scenario(arg); its exit code is the scenario's answer.
class Child {
public:
    Child(const char* scenario, const std::string& arg = "");
    ~Child();    // kills a child still running
    int Wait();  // exit code, or 128 + signal
    void Kill();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

using Scenario = int (*)(const std::string& arg);
struct ScenarioRegistrar {
    ScenarioRegistrar(const char* name, Scenario fn);
};

}  // namespace qtr5test

// Defines a scenario a Child can run: int body(const std::string& arg).
#define QTR5_CHILD_SCENARIO(name)                                       \
    static int name(const std::string& arg);                            \
    static ::qtr5test::ScenarioRegistrar name##_registrar(#name, name); \
    static int name([[maybe_unused]] const std::string& arg)

namespace qtr5test {

// Polls condition until it holds, for at most a generous time; answers
// whether it came to hold. For states that no event announces.
bool Eventually(const std::function<bool()>& condition);

}  // namespace qtr5test
