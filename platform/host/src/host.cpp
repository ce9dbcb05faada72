// The host's life cycle: folder lock, registry file, machine boot, serving
// (connections.cpp) and stop; handle tables.
#include "host_impl.h"
#include "state_folder.h"
#include "win32_errors.h"

#include <simkm/pnp.h>
#include <simkm/registry.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace qtr5host {

Host::Host(HostConfig config) : impl_(std::make_unique<Impl>()) { impl_->config = std::move(config); }

Host::~Host() {
    Stop();
    DropWindowStation(*impl_);
}

bool Host::Running() const { return impl_->running; }
const std::string& Host::StateDir() const { return impl_->stateDir; }
std::string Host::SocketPath() const { return impl_->stateDir + "/" + kSocketName; }

size_t Host::ProcessCount() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    size_t n = 0;
    for (auto& [id, p] : impl_->processes)
        if (!p->ended) ++n;
    return n;
}

bool Host::Start(std::string* error) {
    Impl& h = *impl_;
    if (h.running) return true;
    h.stateDir = h.config.stateDir.empty() ? DefaultStateDir() : h.config.stateDir;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        Stop();
        return false;
    };
    std::string why;
    if (!PrepareStateFolder(h.stateDir, &why)) return fail(why);
    std::string lockPath = h.stateDir + "/" + kLockName;
    h.lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (h.lockFd < 0) return fail("cannot open " + lockPath + ": " + strerror(errno));
    if (::flock(h.lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(h.lockFd);
        h.lockFd = -1;
        return fail("a host is already running on " + h.stateDir);
    }

    if (!NT_SUCCESS(
            simkm::registry::Attach(h.stateDir + "/" + kRegistryFile, h.stateDir + "/" + kRegistryExport, &why)))
        return fail(why);
    PrepareRegistryRoots();

    simkm::MachineConfig machine;
    machine.processors = h.config.processors;
    simkm::Boot(machine);
    h.booted = true;
    for (auto& d : h.config.drivers) {
        PDRIVER_OBJECT driver = nullptr;
        NTSTATUS st = simkm::LoadDriver(d.name.c_str(), reinterpret_cast<PDRIVER_INITIALIZE>(d.entry), &driver);
        if (!NT_SUCCESS(st)) {
            char buf[32];
            snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(st));
            return fail("driver " + d.name + " failed to load: " + buf);
        }
        h.drivers.push_back(driver);
    }
    if (h.config.afterStart) h.config.afterStart();

    if (!h.Listen(&why)) return fail(why);
    if (::pipe2(h.stopPipe, O_CLOEXEC) != 0) return fail("pipe failed");
    h.running = true;
    h.acceptThread = std::thread([&h] { h.AcceptLoop(); });
    return true;
}

bool Host::Stop(std::string* error) {
    Impl& h = *impl_;
    bool stored = true;
    if (h.acceptThread.joinable()) {
        char b = 1;
        (void)!::write(h.stopPipe[1], &b, 1);
        h.acceptThread.join();
    }
    h.StopListening();
    // End every process: their connections close, their handles go.
    std::vector<std::shared_ptr<Process>> all;
    std::map<int, Host::Impl::Connection> conns;
    {
        std::lock_guard<std::mutex> guard(h.lock);
        for (auto& [id, p] : h.processes) all.push_back(p);
        for (auto& [fd, connection] : h.connections) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& p : all) h.EndProcess(p);
    EndServiceProcesses();
    {
        std::lock_guard<std::mutex> guard(h.lock);
        conns.swap(h.connections);
    }
    for (auto& [fd, connection] : conns)
        if (connection.thread.joinable()) connection.thread.join();
    h.StopReaping();
    {
        std::lock_guard<std::mutex> guard(h.lock);
        for (int fd : h.finished) ::close(fd);
        h.finished.clear();
        h.connectionsOfPeer.clear();
        h.processes.clear();
    }
    for (int i = 0; i < 2; ++i)
        if (h.stopPipe[i] >= 0) {
            ::close(h.stopPipe[i]);
            h.stopPipe[i] = -1;
        }
    if (h.booted) {
        if (h.config.beforeStop) h.config.beforeStop();
        if (h.config.unloadDrivers)
            for (auto it = h.drivers.rbegin(); it != h.drivers.rend(); ++it) simkm::UnloadDriver(*it);
        h.drivers.clear();
        simkm::Shutdown();
        simkm::pnp::ResetDeviceNodes();
        h.booted = false;
    }
    if (h.lockFd >= 0) {
        stored = NT_SUCCESS(simkm::registry::Detach());
        if (!stored && error) *error = "the registry could not be stored whole in " + h.stateDir + " (see above)";
        simkm::registry::Reset();
        ::close(h.lockFd);
        h.lockFd = -1;
    }
    h.running = false;
    return stored;
}

uint64_t Host::Impl::InsertNew(Process& process, std::shared_ptr<Object> object, uint32_t access) {
    names.AddHandle(object.get());
    return InsertCounted(process, std::move(object), access);
}

uint64_t Host::Impl::InsertCounted(Process& process, std::shared_ptr<Object> object, uint32_t access) {
    uint64_t handle = process.Insert(object, access);
    if (!handle) {
        // The process ended meanwhile: the handle it would have had goes now.
        HandleEntry entry{std::move(object), access};
        ReleaseEntry(entry);
    }
    return handle;
}

void Host::Impl::ReleaseEntry(HandleEntry& entry) {
    if (!entry.object) return;
    if (names.DropHandle(entry.object.get())) entry.object->LastHandleClosed();
    entry.object.reset();
}

uint32_t Host::Impl::CloseHandle(Process& process, uint64_t handle) {
    HandleEntry entry;
    if (!process.Remove(handle, &entry)) return kErrInvalidHandle;
    ReleaseEntry(entry);
    return 0;
}

uint32_t Host::Impl::Resolve(Process& process, uint64_t handle, ObjectType type, uint32_t access, HandleEntry* entry) {
    if (!process.Lookup(handle, entry)) return kErrInvalidHandle;
    if (type != ObjectType::Other && entry->object->type != type) return kErrInvalidHandle;
    if ((entry->access & access) != access) return kErrAccessDenied;
    return 0;
}

int HostMain(int argc, char** argv, HostConfig base) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--state" && i + 1 < argc) {
            base.stateDir = argv[++i];
        } else if (a == "--public" && i + 1 < argc) {
            base.publicDir = argv[++i];
        } else if (a == "--help") {
            printf(
                "usage: qtr5host [--state DIR] [--public FOLDER]\n  DIR defaults to %s\n"
                "  FOLDER: where other local users connect (they set QTR5_STATE_DIR to it)\n",
                DefaultStateDir().c_str());
            return 0;
        } else if (a != "--foreground") {
            fprintf(stderr, "qtr5host: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // Signals are taken by a thread of our own so every other thread keeps them blocked.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    Host host(std::move(base));
    std::string error;
    if (!host.Start(&error)) {
        fprintf(stderr, "qtr5host: %s\n", error.c_str());
        return 1;
    }
    printf("qtr5host: serving on %s\n", host.SocketPath().c_str());
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    if (!host.Stop(&error)) {
        fprintf(stderr, "qtr5host: stopped, but %s\n", error.c_str());
        return 1;
    }
    printf("qtr5host: stopped\n");
    return 0;
}

}  // namespace qtr5host
