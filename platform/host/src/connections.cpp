// Serving: the socket, admission of connections, hellos, one thread per
// connection, and the end of processes.
#include "host_impl.h"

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
constexpr uint32_t kErrInvalidHandle = 6;
constexpr uint32_t kErrInvalidFunction = 1;
constexpr uint32_t kErrInvalidParameter = 87;

uint64_t RandomToken() {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ 1;
}

bool ResourcesRanOut(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

}  // namespace

bool Host::Impl::Listen(std::string* error) {
    std::string path = stateDir + "/" + kSocketName;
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
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = false;
    if (listenFd >= 0 && ::fchmod(listenFd, 0600) == 0) {
        // The socket file takes the socket's mode less the umask.
        mode_t umask = ::umask(0077);
        bound = ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::umask(umask);
    }
    struct stat st;
    if (!bound || ::listen(listenFd, 64) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0 ||
        ::lstat(path.c_str(), &st) != 0) {
        *error = "cannot listen on " + path + ": " + strerror(errno);
        if (bound) ::unlink(fresh.c_str());
        return false;
    }
    socketDevice = st.st_dev;
    socketInode = st.st_ino;
    reapEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (reapEvent < 0) {
        *error = std::string("eventfd failed: ") + strerror(errno);
        return false;
    }
    return true;
}

void Host::Impl::StopListening() {
    if (listenFd >= 0) {
        ::close(listenFd);
        listenFd = -1;
        // Only the socket this host made: another may serve there by now.
        std::string path = stateDir + "/" + kSocketName;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && st.st_dev == socketDevice && st.st_ino == socketInode)
            ::unlink(path.c_str());
    }
    if (reapEvent >= 0) {
        ::close(reapEvent);
        reapEvent = -1;
    }
}

void Host::Impl::AcceptLoop() {
    bool backingOff = false;
    for (;;) {
        // Finished connections give their descriptors back whatever accept does.
        ReapFinished();
        struct pollfd fds[3] = {{stopPipe[0], POLLIN, 0},
                                {reapEvent, POLLIN, 0},
                                {listenFd, static_cast<short>(backingOff ? 0 : POLLIN), 0}};
        int n = ::poll(fds, 3, backingOff ? kAcceptBackOffMs : -1);
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) return;
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!::read(reapEvent, &count, sizeof count);
        }
        if (backingOff) {
            // Try again once the time is up or a connection gave its descriptor back.
            backingOff = n == 0 || (fds[1].revents & POLLIN) ? false : backingOff;
            continue;
        }
        if (!(fds[2].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            Admit(fd);
        } else if (ResourcesRanOut(errno)) {
            backingOff = true;
        }
    }
}

void Host::Impl::Admit(int fd) {
    // Only the host's own user is served, until objects carry security
    // descriptors; each peer holds a bounded number of connections.
    struct ucred peer = {};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    std::lock_guard<std::mutex> g(lock);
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
        std::lock_guard<std::mutex> g(lock);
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
    for (auto& t : done)
        if (t.joinable()) t.join();
}

void Host::Impl::Serve(int fd, const struct ucred& peer) {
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
        std::lock_guard<std::mutex> g(lock);
        finished.push_back(fd);
    }
    uint64_t one = 1;
    (void)!::write(reapEvent, &one, sizeof one);
}

void Host::Impl::ServeProcess(int fd, const struct ucred& peer, Reader& hello) {
    uint32_t version = hello.U32();
    uint32_t session = hello.U32();
    uint32_t incarnation = hello.U32();
    if (hello.failed() || !hello.AtEnd() || version != kProtocolVersion) return;
    auto make = [&](uint32_t id) {
        auto p = std::make_shared<Process>(id, session ? session : 1, incarnation);
        p->token = RandomToken();
        p->user = peer.uid;
        p->pushSocket = ::dup(fd);
        p->pushLimit = config.pushBacklogBytes;
        return p;
    };
    auto p = make(static_cast<uint32_t>(peer.pid));
    {
        std::lock_guard<std::mutex> g(lock);
        auto old = processes.find(p->id);
        if (old != processes.end() && !old->second->ended) {
            // Two clients in one Linux process: give the second its own id.
            uint32_t id = 0x40000000u | p->id;
            while (processes.count(id)) ++id;
            p = make(id);
        }
        processes[p->id] = p;
    }
    Writer w;
    w.U32(0);
    w.U32(p->id);
    w.U64(p->token);
    if (SendFrame(fd, w.Frame())) CarryPushes(fd, *p);
    EndProcess(p);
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
            ssize_t k = ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
            if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
        if ((fds[0].revents & POLLOUT) && !process.FlushPushes()) return;
    }
}

void Host::Impl::ServeThreadConnection(int fd, const struct ucred& peer, Reader& hello, FrameReader& reader) {
    uint32_t version = hello.U32();
    uint32_t pid = hello.U32();
    uint64_t token = hello.U64();
    uint32_t tid = hello.U32();
    if (hello.failed() || !hello.AtEnd() || version != kProtocolVersion) return;
    std::shared_ptr<Process> p;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = processes.find(pid);
        if (it != processes.end() && it->second->token == token && it->second->user == peer.uid &&
            !it->second->ended)
            p = it->second;
    }
    Writer w;
    w.U32(p ? 0 : kErrInvalidHandle);
    if (!SendFrame(fd, w.Frame()) || !p) return;
    Conn c;
    c.fd = fd;
    c.process = p;
    c.thread = std::make_shared<ThreadCtx>();
    c.thread->processId = p->id;
    c.thread->threadId = tid;
    c.thread->connection = fd;
    if (!p->AddThread(c.thread)) return;
    ServeThread(c, reader);
    AbandonOwnedMutexes(c.thread.get());
    p->RemoveThread(c.thread.get());
}

void Host::Impl::ServeThread(Conn& c, FrameReader& reader) {
    std::vector<uint8_t> body;
    // A thread of a process that ended is served no more.
    while (!c.process->ended && reader.Next(&body, &c.receivedFd)) {
        Reader r(body);
        Op op = static_cast<Op>(r.U32());
        Writer w;
        w.U32(0);
        bool known = false;
        uint32_t error = HandleSync(*this, c, op, r, w, &known);
        if (!known) error = HandleRegistry(*this, c, op, r, w, &known);
        if (!known) error = HandleDevices(*this, c, op, r, w, &known);
        if (!known) error = kErrInvalidFunction;
        if (r.failed()) {
            // A malformed request gets an empty error reply.
            w = Writer();
            w.U32(kErrInvalidParameter);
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
    p->Close();
    for (auto& t : p->Threads()) KillThread(t.get());
    // As Windows does for a process that ends: its requests are cancelled,
    // then its handles closed (cleanup, and close once the requests are done).
    CancelProcessIo(*p);
    for (auto& e : p->RemoveAll()) ReleaseEntry(e);
    for (auto& t : p->Threads()) AbandonOwnedMutexes(t.get());
    for (auto& t : p->ThreadObjects()) t->End(0);
    p->object->End(0);
    std::lock_guard<std::mutex> g(lock);
    auto it = processes.find(p->id);
    if (it != processes.end() && it->second == p) processes.erase(it);
}

}  // namespace qtr5host
