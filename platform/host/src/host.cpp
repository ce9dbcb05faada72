// The host's life cycle: folder lock, registry file, machine boot, the socket,
// one thread per connection, and the end of processes.
#include "host_impl.h"
#include "state_folder.h"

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

namespace {

uint64_t RandomToken() {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ 1;
}

}  // namespace

Host::Host(HostConfig config) : impl_(std::make_unique<Impl>()) { impl_->config = std::move(config); }

Host::~Host() { Stop(); }

bool Host::Running() const { return impl_->running; }
const std::string& Host::StateDir() const { return impl_->stateDir; }
std::string Host::SocketPath() const { return impl_->stateDir + "/" + kSocketName; }

size_t Host::ProcessCount() const {
    std::lock_guard<std::mutex> g(impl_->lock);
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

    if (!NT_SUCCESS(simkm::registry::Attach(h.stateDir + "/" + kRegistryFile, h.stateDir + "/" + kRegistryExport, &why)))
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

    std::string sock = SocketPath();
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (sock.size() >= sizeof addr.sun_path) return fail("socket path too long: " + sock);
    memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ::unlink(sock.c_str());  // left by a host that died; we hold the lock
    h.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (h.listenFd < 0 || ::bind(h.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(h.listenFd, 64) != 0)
        return fail("cannot listen on " + sock + ": " + strerror(errno));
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
    if (h.listenFd >= 0) {
        ::close(h.listenFd);
        h.listenFd = -1;
        ::unlink(SocketPath().c_str());
    }
    // End every process: their connections close, their handles go.
    std::vector<std::shared_ptr<Process>> all;
    std::map<int, std::thread> conns;
    {
        std::lock_guard<std::mutex> g(h.lock);
        for (auto& [id, p] : h.processes) all.push_back(p);
        for (auto& [fd, t] : h.connections) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& p : all) h.EndProcess(p);
    {
        std::lock_guard<std::mutex> g(h.lock);
        conns.swap(h.connections);
    }
    for (auto& [fd, t] : conns)
        if (t.joinable()) t.join();
    {
        std::lock_guard<std::mutex> g(h.lock);
        for (int fd : h.finished) ::close(fd);
        h.finished.clear();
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

void Host::Impl::AcceptLoop() {
    for (;;) {
        struct pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ReapFinished();
        std::lock_guard<std::mutex> g(lock);
        connections[fd] = std::thread([this, fd] { Serve(fd); });
    }
}

void Host::Impl::ReapFinished() {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> g(lock);
        for (int fd : finished) {
            auto it = connections.find(fd);
            if (it != connections.end()) {
                done.push_back(std::move(it->second));
                connections.erase(it);
            }
            ::close(fd);
        }
        finished.clear();
    }
    for (auto& t : done)
        if (t.joinable()) t.join();
}

void Host::Impl::Serve(int fd) {
    std::vector<uint8_t> body;
    FrameReader reader(fd);
    if (reader.Next(&body)) {
        Reader r(body);
        Op op = static_cast<Op>(r.U32());
        uint32_t version = r.U32();
        if (op == Op::HelloProcess && version == kProtocolVersion) {
            uint32_t session = r.U32();
            struct ucred cred = {};
            socklen_t len = sizeof cred;
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
            auto p = std::make_shared<Process>(static_cast<uint32_t>(cred.pid), session ? session : 1);
            p->token = RandomToken();
            p->pushSocket = ::dup(fd);
            {
                std::lock_guard<std::mutex> g(lock);
                auto old = processes.find(p->id);
                if (old != processes.end() && !old->second->ended) {
                    // Two clients in one Linux process: give the second its own id.
                    uint32_t id = 0x40000000u | p->id;
                    while (processes.count(id)) ++id;
                    p = std::make_shared<Process>(id, p->session);
                    p->token = RandomToken();
                    p->pushSocket = ::dup(fd);
                }
                processes[p->id] = p;
            }
            Writer w;
            w.U32(0);
            w.U32(p->id);
            w.U64(p->token);
            SendFrame(fd, w.Frame());
            // The process connection carries only pushes; its end is the process's end.
            while (reader.Next(&body)) {
            }
            EndProcess(p);
        } else if (op == Op::HelloThread && version == kProtocolVersion) {
            uint32_t pid = r.U32();
            uint64_t token = r.U64();
            uint32_t tid = r.U32();
            std::shared_ptr<Process> p;
            {
                std::lock_guard<std::mutex> g(lock);
                auto it = processes.find(pid);
                if (it != processes.end() && it->second->token == token && !it->second->ended) p = it->second;
            }
            Writer w;
            w.U32(p ? 0 : 6 /*ERROR_INVALID_HANDLE*/);
            if (SendFrame(fd, w.Frame()) && p) {
                Conn c;
                c.fd = fd;
                c.process = p;
                c.thread = std::make_shared<ThreadCtx>();
                c.thread->processId = p->id;
                c.thread->threadId = tid;
                p->AddThread(c.thread);
                if (p->ended) KillThread(c.thread.get());
                ServeThread(c, reader);
                AbandonOwnedMutexes(c.thread.get());
                p->RemoveThread(c.thread.get());
            }
        }
    }
    // The peer sees the end now; the socket is closed when the thread is reaped.
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard<std::mutex> g(lock);
    finished.push_back(fd);
}

void Host::Impl::ServeThread(Conn& c, FrameReader& reader) {
    std::vector<uint8_t> body;
    while (reader.Next(&body, &c.receivedFd)) {
        Reader r(body);
        Op op = static_cast<Op>(r.U32());
        Writer w;
        w.U32(0);
        bool known = false;
        uint32_t error = HandleSync(*this, c, op, r, w, &known);
        if (!known) error = HandleRegistry(*this, c, op, r, w, &known);
        if (!known) error = HandleDevices(*this, c, op, r, w, &known);
        if (!known) error = 1;  // ERROR_INVALID_FUNCTION
        if (r.failed()) {
            // A malformed request gets an empty error reply.
            w = Writer();
            w.U32(87);  // ERROR_INVALID_PARAMETER
        } else {
            w.SetU32At(0, error);
        }
        if (c.receivedFd >= 0) {
            ::close(c.receivedFd);  // a descriptor the request did not take
            c.receivedFd = -1;
        }
        if (!SendFrame(c.fd, w.Frame())) break;
    }
}

void Host::Impl::EndProcess(const std::shared_ptr<Process>& p) {
    if (p->ended.exchange(true)) return;
    for (auto& t : p->Threads()) KillThread(t.get());
    // As Windows does for a process that ends: its requests are cancelled,
    // then its handles closed (cleanup, and close once the requests are done).
    CancelProcessIo(p->id);
    for (auto& e : p->RemoveAll()) ReleaseEntry(e);
    for (auto& t : p->Threads()) AbandonOwnedMutexes(t.get());
    for (auto& t : p->ThreadObjects()) t->End(0);
    p->object->End(0);
    std::lock_guard<std::mutex> g(lock);
    auto it = processes.find(p->id);
    if (it != processes.end() && it->second == p) processes.erase(it);
}

uint64_t Host::Impl::InsertNew(Process& p, std::shared_ptr<Object> o, uint32_t access) {
    names.AddHandle(o.get());
    return p.Insert(std::move(o), access);
}

uint64_t Host::Impl::InsertCounted(Process& p, std::shared_ptr<Object> o, uint32_t access) {
    return p.Insert(std::move(o), access);
}

void Host::Impl::ReleaseEntry(HandleEntry& e) {
    if (!e.object) return;
    if (names.DropHandle(e.object.get())) e.object->LastHandleClosed();
    e.object.reset();
}

uint32_t Host::Impl::CloseHandle(Process& p, uint64_t handle) {
    HandleEntry e;
    if (!p.Remove(handle, &e)) return 6;  // ERROR_INVALID_HANDLE
    ReleaseEntry(e);
    return 0;
}

uint32_t Host::Impl::Resolve(Process& p, uint64_t handle, ObjectType type, uint32_t access, HandleEntry* e) {
    if (!p.Lookup(handle, e)) return 6;  // ERROR_INVALID_HANDLE
    if (type != ObjectType::Other && e->object->type != type) return 6;
    if ((e->access & access) != access) return 5;  // ERROR_ACCESS_DENIED
    return 0;
}

int HostMain(int argc, char** argv, HostConfig base) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--state" && i + 1 < argc) {
            base.stateDir = argv[++i];
        } else if (a == "--help") {
            printf("usage: qtr5host [--state DIR]\n  DIR defaults to %s\n", DefaultStateDir().c_str());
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
