// The host: it holds the simulated machine (kernel, drivers, devices, the
// registry) and serves user-mode processes over a Unix socket in its state
// folder. Tests run one in-process or as a child process in a fresh folder;
// the qtr5host program runs one until SIGINT or SIGTERM.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Kept free of the kernel headers, so a test can include this beside <windows.h>.
struct _DRIVER_OBJECT;
struct _UNICODE_STRING;

namespace qtr5host {

using DriverEntry = int32_t (*)(struct _DRIVER_OBJECT* driver, struct _UNICODE_STRING* registryPath);

struct DriverSpec {
    std::string name;  // "\Driver\<name>", service key "...\Services\<name>"
    DriverEntry entry = nullptr;
};

struct HostConfig {
    std::string stateDir;  // empty: DefaultStateDir()
    // Non-empty: a folder the host makes (mode 0755, or takes when it is its
    // user's with that mode) with a second socket that every local user may
    // connect to. Other users' processes reach only objects whose security
    // descriptors grant them (pipes, named events, mutexes, semaphores);
    // the registry, the devices, the service manager, the event log and
    // other users' processes grant them nothing.
    std::string publicDir;
    unsigned processors = 4;          // of the simulated machine
    std::vector<DriverSpec> drivers;  // loaded in order after boot
    // Runs after the drivers are loaded (plug virtual units here) and before
    // they are unloaded at stop.
    std::function<void()> afterStart;
    std::function<void()> beforeStop;
    bool unloadDrivers = true;  // unload at stop (and check their pool)
    // Connections one peer process may hold at once; more are closed at once.
    unsigned connectionsPerPeer = 256;
    // A connection that has not said hello by then is closed.
    unsigned helloTimeoutMs = 10000;
    // Pushes a process has not read yet, in bytes, beyond which it is
    // disconnected: a client that stops reading costs only itself.
    size_t pushBacklogBytes = 16u << 20;
    // For tests of recovery: asked at each server's connect on a pipe (its
    // name after "\\.\pipe\", in upper case); a Win32 error it answers
    // fails that connect.
    std::function<uint32_t(const std::u16string& pipe)> pipeConnectFault;
};

class Host {
public:
    explicit Host(HostConfig config);
    ~Host();  // stops
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Makes or checks the state folder (refused unless it is this user's
    // alone), takes its lock (another host there: false, "already running"),
    // opens the registry store, boots the machine, loads the drivers and
    // starts serving.
    bool Start(std::string* error);
    // Stops serving, closes every process's handles (so drivers see cleanup
    // and close), unloads the drivers, shuts the machine down, closes the
    // registry store, writes its export and releases the lock. False, with
    // error, when the registry could not be stored whole.
    bool Stop(std::string* error = nullptr);
    bool Running() const;

    const std::string& StateDir() const;
    std::string SocketPath() const;
    // Processes connected now (for tests).
    size_t ProcessCount() const;
    // Records of overlapped requests the host holds, of every host in this
    // program (for tests).
    static size_t OverlappedRecords();
    // Request frames served and pushes sent so far, by every host in this
    // program (for benchmarks).
    struct Traffic {
        uint64_t requests = 0;
        uint64_t pushes = 0;
    };
    static Traffic TrafficCounts();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The qtr5host program: options "--state DIR", "--foreground"; runs until
// SIGINT or SIGTERM. Later programs pass their drivers and units in base.
int HostMain(int argc, char** argv, HostConfig base);

}  // namespace qtr5host
