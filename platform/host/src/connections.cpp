// Serving: the socket, admission of connections, hellos, one thread per
// connection, and the end of processes.
#include "host_impl.h"
#include "security.h"
#include "state_folder.h"
#include "win32_errors.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace qtr5host {

namespace {

constexpr int kAcceptBackOffMs = 100;  // after accept ran out of descriptors or memory

uint64_t RandomToken() {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ 1;
}

bool ResourcesRanOut(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// The processes of another user have sessions of their own: the names of
// their sessions are never those of the machine's own users.
constexpr uint32_t kOtherUserSessions = 0x80000000u;

uint32_t SessionOf(uint32_t user, uint32_t asked) {
    if (!IsAdministratorUser(user)) return kOtherUserSessions | (user & ~kOtherUserSessions);
    return asked ? asked : 1;
}

}  // namespace

bool Host::Impl::Door::Open(const std::string& folder, bool forEveryone, std::string* error) {
    std::string path = folder + "/" + kSocketName;
    // Bound under a name of its own, listening only once it is ours alone,
    // then renamed over whatever host.sock is: a host that died left it, or
    // someone planted it.
    std::string fresh = path + ".new";
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (fresh.size() >= sizeof addr.sun_path) {
        *error = "socket path too long: " + path;
        return false;
    }
    memcpy(addr.sun_path, fresh.c_str(), fresh.size() + 1);
    ::unlink(fresh.c_str());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = false;
    if (fd >= 0 && ::fchmod(fd, 0600) == 0) {
        // The socket file takes the socket's mode less the umask.
        mode_t umask = ::umask(0077);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::umask(umask);
    }
    // Another user's door may be opened by anyone; the folder is the host's alone to write.
    if (bound && forEveryone) bound = ::chmod(fresh.c_str(), 0666) == 0;
    struct stat st;
    if (!bound || ::listen(fd, 64) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0 ||
        ::lstat(path.c_str(), &st) != 0) {
        *error = "cannot listen on " + path + ": " + strerror(errno);
        if (bound) ::unlink(fresh.c_str());
        return false;
    }
    socketPath = path;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

void Host::Impl::Door::Close() {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    // Only the socket this host made: another may serve there by now.
    struct stat st;
    if (::lstat(socketPath.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode)
        ::unlink(socketPath.c_str());
}

bool Host::Impl::Listen(std::string* error) {
    if (!door.Open(stateDir, false, error)) return false;
    if (!config.publicDir.empty() &&
        (!PrepareStateFolder(config.publicDir, error, 0755) || !publicDoor.Open(config.publicDir, true, error)))
        return false;
    reapEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (reapEvent < 0) {
        *error = std::string("eventfd failed: ") + strerror(errno);
        return false;
    }
    return true;
}

void Host::Impl::StopListening() {
    door.Close();
    publicDoor.Close();
}

void Host::Impl::StopReaping() {
    // Only once every connection's thread has ended: they write to it.
    if (reapEvent >= 0) ::close(reapEvent);
    reapEvent = -1;
}

void Host::Impl::AcceptLoop() {
    bool backingOff = false;
    for (;;) {
        // Finished connections give their descriptors back whatever accept does.
        ReapFinished();
        short accepting = static_cast<short>(backingOff ? 0 : POLLIN);
        struct pollfd fds[4] = {{stopPipe[0], POLLIN, 0},
                                {reapEvent, POLLIN, 0},
                                {door.fd, accepting, 0},
                                {publicDoor.fd, accepting, 0}};  // ignored while -1
        int ready = ::poll(fds, 4, backingOff ? kAcceptBackOffMs : -1);
        if (ready < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) return;
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!::read(reapEvent, &count, sizeof count);
        }
        if (backingOff) {
            // Try again once the time is up or a connection gave its descriptor back.
            backingOff = ready == 0 || (fds[1].revents & POLLIN) ? false : backingOff;
            continue;
        }
        for (int at = 2; at < 4; ++at) {
            if (!(fds[at].revents & POLLIN)) continue;
            int fd = ::accept4(fds[at].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                Admit(fd, at == 3);
            } else if (ResourcesRanOut(errno)) {
                backingOff = true;
            }
        }
    }
}

void Host::Impl::Admit(int fd, bool fromPublicDoor) {
    // The host's own door serves its own user; the public one every local
    // user, each with the rights its identity holds. Each peer holds a
    // bounded number of connections.
    struct ucred peer = {};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (!fromPublicDoor && peer.uid != ::geteuid())) {
        ::close(fd);
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    unsigned& held = connectionsOfPeer[peer.pid];
    if (held >= config.connectionsPerPeer) {
        ::close(fd);
        return;
    }
    ++held;
    connections[fd] = Connection{std::thread([this, fd, peer] { Serve(fd, peer); }), peer.pid};
}

void Host::Impl::ReapFinished() {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (int fd : finished) {
            auto it = connections.find(fd);
            if (it != connections.end()) {
                auto peer = connectionsOfPeer.find(it->second.peer);
                if (peer != connectionsOfPeer.end() && --peer->second == 0) connectionsOfPeer.erase(peer);
                done.push_back(std::move(it->second.thread));
                connections.erase(it);
            }
            ::close(fd);
        }
        finished.clear();
    }
    for (auto& thread : done)
        if (thread.joinable()) thread.join();
}

void Host::Impl::Serve(int fd, const struct ucred& peer) {
    // A request runs here as a Windows call runs in the kernel: raised with
    // the kernel's threads when they are.
    simkm::RaiseMachineThread();
    // Before its hello a connection may send only a small frame, and soon.
    FrameReader reader(fd);
    reader.Limit(kMaxHelloFrame);
    reader.Deadline(FrameReader::Clock::now() + std::chrono::milliseconds(config.helloTimeoutMs));
    std::vector<uint8_t> body;
    if (reader.Next(&body)) {
        reader.Limit(kMaxFrame);
        reader.Deadline(std::nullopt);
        Reader hello(body);
        Op op = static_cast<Op>(hello.U32());
        if (op == Op::HelloProcess) ServeProcess(fd, peer, hello);
        if (op == Op::HelloThread) ServeThreadConnection(fd, peer, hello, reader);
    }
    // The peer sees the end now; the socket is closed when the thread is reaped.
    ::shutdown(fd, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> guard(lock);
        finished.push_back(fd);
    }
    uint64_t one = 1;
    (void)!::write(reapEvent, &one, sizeof one);
}

void Host::Impl::ServeProcess(int fd, const struct ucred& peer, Reader& body) {
    wire::HelloProcess hello;
    if (!DecodeAll(body, &hello) || hello.version != kProtocolVersion) return;
    auto make = [&](uint32_t id) {
        auto process = std::make_shared<Process>(id, SessionOf(peer.uid, hello.session), hello.incarnation);
        process->token = RandomToken();
        process->user = peer.uid;
        // Opened by its own user, the machine and the administrators only.
        process->object->security = DefaultSecurity(*process);
        process->pushSocket = ::dup(fd);
        process->pushLimit = config.pushBacklogBytes;
        return process;
    };
    auto process = make(static_cast<uint32_t>(peer.pid));
    {
        std::lock_guard<std::mutex> guard(lock);
        auto old = processes.find(process->id);
        if (old != processes.end() && !old->second->ended) {
            // Two clients in one Linux process: give the second its own id.
            uint32_t id = 0x40000000u | process->id;
            while (processes.count(id)) ++id;
            process = make(id);
        }
        processes[process->id] = process;
    }
    AttachServiceProcess(*this, *process, static_cast<uint32_t>(peer.pid));
    if (SendFrame(fd, ReplyFrame(0, wire::HelloProcess::Reply{process->id, process->token}).Frame()))
        CarryPushes(fd, *process);
    EndProcess(process);
}

// The process connection carries only pushes, sent here once the socket
// takes them again; its end is the process's end. What the client sends on it
// is read and dropped.
void Host::Impl::CarryPushes(int fd, Process& process) {
    for (;;) {
        short events = static_cast<short>(POLLIN | (process.PushesWaiting() ? POLLOUT : 0));
        struct pollfd fds[2] = {{fd, events, 0}, {process.pushWake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!::read(process.pushWake, &count, sizeof count);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char dropped[256];
            ssize_t received = ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
            if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
        if ((fds[0].revents & POLLOUT) && !process.FlushPushes()) return;
    }
}

void Host::Impl::ServeThreadConnection(int fd, const struct ucred& peer, Reader& body, FrameReader& reader) {
    wire::HelloThread hello;
    if (!DecodeAll(body, &hello) || hello.version != kProtocolVersion) return;
    std::shared_ptr<Process> process;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = processes.find(hello.processId);
        if (it != processes.end() && it->second->token == hello.token && it->second->user == peer.uid &&
            !it->second->ended)
            process = it->second;
    }
    if (!SendFrame(fd, ReplyFrame(process ? 0 : kErrInvalidHandle, wire::Nothing{}).Frame()) || !process) return;
    Caller caller;
    caller.socket = fd;
    caller.process = process;
    caller.thread = std::make_shared<ThreadCtx>();
    caller.thread->processId = process->id;
    caller.thread->threadId = hello.threadId;
    caller.thread->connection = fd;
    if (!process->AddThread(caller.thread)) return;
    ServeThread(caller, reader);
    AbandonOwnedMutexes(caller.thread.get());
    process->RemoveThread(caller.thread.get());
}

void Host::Impl::ServeThread(Caller& caller, FrameReader& reader) {
    std::vector<uint8_t> body;
    // A thread of a process that ended is served no more.
    while (!caller.process->ended && reader.Next(&body, &caller.receivedFd)) {
        gRequestsServed.fetch_add(1, std::memory_order_relaxed);
        std::optional<Writer> reply = Dispatch(*this, caller, body);
        if (int unused = caller.TakeDescriptor(); unused >= 0) ::close(unused);  // one the request did not take
        if (reply && !SendFrame(caller.socket, reply->Frame())) break;
    }
}

std::atomic<uint64_t> gRequestsServed{0};
std::atomic<uint64_t> gPushesSent{0};

Host::Traffic Host::TrafficCounts() {
    Traffic traffic;
    traffic.requests = gRequestsServed.load(std::memory_order_relaxed);
    traffic.pushes = gPushesSent.load(std::memory_order_relaxed);
    return traffic;
}

// Hellos come first on a connection, and only there.
uint32_t Handle(Host::Impl&, Caller&, const wire::HelloProcess&, wire::HelloProcess::Reply&) {
    return kErrInvalidFunction;
}

uint32_t Handle(Host::Impl&, Caller&, const wire::HelloThread&, wire::Nothing&) { return kErrInvalidFunction; }

void Host::Impl::EndProcess(const std::shared_ptr<Process>& process) {
    if (process->ended.exchange(true)) return;
    process->Close();
    for (auto& thread : process->Threads()) KillThread(thread.get());
    // As Windows does for a process that ends: its requests are cancelled,
    // then its handles closed (cleanup, and close once the requests are done).
    CancelProcessIo(*process);
    for (auto& entry : process->RemoveAll()) ReleaseEntry(entry);
    for (auto& thread : process->Threads()) AbandonOwnedMutexes(thread.get());
    for (auto& thread : process->ThreadObjects()) thread->End(0);
    DropProcessWindows(*this, *process);
    process->object->End(0);
    std::lock_guard<std::mutex> guard(lock);
    auto it = processes.find(process->id);
    if (it != processes.end() && it->second == process) processes.erase(it);
}

}  // namespace qtr5host
