// Test support: folders, an in-process host and scenario children.
#include "hosttest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <map>

// Gives tests a host in their own process and children that reach the same host. Scenarios
// register by name during static initialization; a Child starts this same program again with the
// name in its environment and a filter that selects ChildProcess.Run, which looks the scenario up
// and exits with its answer. The state folder travels through QTR5_STATE_DIR, so a TestHost must
// exist before the Child that is to use it.
extern char** environ;

namespace qtr5test {

namespace {

std::map<std::string, Scenario>& Scenarios() {
    // Built on first use, because registrars in other source files may run before this file's own
    // globals are set up.
    static std::map<std::string, Scenario> m;
    return m;
}

}  // namespace

TempDir::TempDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/qtr5test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable copy with its terminating
    // zero.
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) abort();
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// mkdtemp makes the folder for its owner only, hence the chmod. The fresh folder itself is not
// created.
FreshPath::FreshPath() : path_(parent_.path() + "/fresh") { ::chmod(parent_.path().c_str(), 0755); }

FreshPath::~FreshPath() = default;

// The user id goes last: once it is given up, the process may no longer change its groups.
bool BecomeNobody() { return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0; }

TestHost::TestHost(qtr5host::HostConfig config) : config_(std::move(config)) {
    config_.stateDir = dir_.path();
    setenv("QTR5_STATE_DIR", dir_.path().c_str(), 1);
    Start();
}

TestHost::~TestHost() { Stop(); }

bool TestHost::Start() {
    if (host_ && host_->Running()) return true;
    // A restart builds a new Host, so a reference taken from host() before it is no longer valid.
    host_ = std::make_unique<qtr5host::Host>(config_);
    std::string error;
    bool ok = host_->Start(&error);
    if (!ok) ADD_FAILURE() << "host did not start: " << error;
    return ok;
}

void TestHost::Stop() {
    if (host_) host_->Stop();
}

ScenarioRegistrar::ScenarioRegistrar(const char* name, Scenario fn) { Scenarios()[name] = fn; }

Child::Child(const char* scenario, const std::string& arg) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        // Drops what a parent scenario passed down, so a child of a child sees only its own name
        // and argument.
        if (s.rfind("QTR5_CHILD_", 0) != 0) env.push_back(s);
    }
    env.push_back(std::string("QTR5_CHILD_SCENARIO=") + scenario);
    env.push_back("QTR5_CHILD_ARG=" + arg);
    std::vector<char*> envp;
    // Pointers are taken only now that env has stopped growing; another push_back could move the
    // strings.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=ChildProcess.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};
    if (posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
}

Child::~Child() {
    if (pid_ > 0 && status_ < 0) {
        Kill();
        Wait();
    }
}

int Child::Wait() {
    if (pid_ <= 0) return -1;
    if (status_ < 0) {
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0) {
        }
        // An exit code of 3 gives 3, death by SIGKILL (9) gives 137. The answer is kept, so a
        // second Wait does not call waitpid again.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
}

bool Eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void Child::Kill() {
    // Once the child has been waited for, its pid may belong to another process, so no signal is
    // sent.
    if (pid_ > 0 && status_ < 0) ::kill(pid_, SIGKILL);
}

}  // namespace qtr5test

// The child side: a test program started as a Child runs only this.
TEST(ChildProcess, Run) {
    const char* name = getenv("QTR5_CHILD_SCENARIO");
    if (!name) GTEST_SKIP() << "runs only in child processes";
    auto it = qtr5test::Scenarios().find(name);
    int code =
        it == qtr5test::Scenarios().end() ? 99 : it->second(getenv("QTR5_CHILD_ARG") ? getenv("QTR5_CHILD_ARG") : "");
    fflush(stdout);
    fflush(stderr);
    // Leaves without gtest's report and without static destructors, which is why the output is
    // flushed by hand above.
    _exit(code);
}
