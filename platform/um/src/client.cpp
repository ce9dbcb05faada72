// Connections to the host and the per-thread state.
#include "client.h"
#include "user_private.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

namespace qtr5um {

namespace {

// Keeps one socket per process, for its identity and for pushes, and one per thread for requests.
// A call runs from Invoke through Call to CallWithFd, where EnsureThread connects on demand; it
// first needs EnsureProcess, whose process ID and token the thread's hello repeats. A detached
// receiver counts the pushes for AwaitPushes and raises the generation when the stream ends, which
// makes threads reconnect at their next call. Each thread's state is owned by a thread-local
// holder and listed by thread ID, so that other threads can queue APCs to it.
struct ProcessLink {
    std::mutex lock;
    bool connected = false;
    bool failedOnce = false;
    int socket = -1;
    DWORD processId = 0;
    uint64_t token = 0;
    unsigned generation = 1;  // grows each time the process connection is lost
    std::string socketPath;
    uint64_t pushesRead = 0;  // pushes the receiver has finished with
    std::condition_variable pushRead;
};

ProcessLink& Link() {
    // Allocated once and never destroyed, so the detached receiver and ending threads can still
    // use it while the process tears down its static objects.
    static ProcessLink* link = new ProcessLink;
    return *link;
}

std::mutex& ThreadsLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// The pointers are borrowed: each state belongs to its thread's Holder, which removes the entry
// before deleting it. Normal access needs ThreadsLock.
std::map<DWORD, ThreadState*>& Threads() {
    static auto* m = new std::map<DWORD, ThreadState*>;
    return *m;
}

int ConnectSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Only a host of our own user, or of root, is the machine: any other user
    // could answer anything.
    struct ucred host = {};
    socklen_t length = sizeof host;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &host, &length) != 0 || (host.uid != ::geteuid() && host.uid != 0)) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            fprintf(stderr, "qtr5um: the host at %s runs as user %u, not as this user or root; not used\n",
                    path.c_str(), static_cast<unsigned>(host.uid));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Under the link's lock: the host went away. The next call connects anew, to
// a new machine: the handles of this one are gone (ForgetAllEvents), and the
// process's next incarnation has handles of its own. The receiver closes the
// socket.
void LoseLink(ProcessLink& l) {
    ::shutdown(l.socket, SHUT_RDWR);
    l.socket = -1;
    l.connected = false;
    ++l.generation;
    ForgetAllEvents();
    l.pushRead.notify_all();
}

void Receiver(int fd) {
    // It completes this process's requests, as the kernel does on Windows.
    if (MachineThreadsRaised()) SetThreadNice(-10);
    std::vector<uint8_t> body;
    qtr5host::FrameReader reader(fd);
    while (reader.Next(&body)) {
        Reader in(body);
        auto kind = static_cast<qtr5host::Push>(in.U32());
        wire::IoCompletion completion;
        wire::WindowMessage message;
        wire::DeviceChange change;
        if (kind == qtr5host::Push::IoCompletion && qtr5host::DecodeAll(in, &completion)) OnIoCompletion(completion);
        if (kind == qtr5host::Push::WindowMessage && qtr5host::DecodeAll(in, &message)) user::OnWindowMessage(message);
        if (kind == qtr5host::Push::DeviceChange && qtr5host::DecodeAll(in, &change)) user::OnDeviceChange(change);
        ProcessLink& l = Link();
        std::lock_guard<std::mutex> g(l.lock);
        if (l.socket == fd) {
            ++l.pushesRead;
            l.pushRead.notify_all();
        }
    }
    ProcessLink& l = Link();
    std::lock_guard<std::mutex> g(l.lock);
    if (l.socket == fd) LoseLink(l);
    ::close(fd);
}

// After a call failed on its thread connection: whether the host itself went
// away (its process connection hung up), noted now rather than whenever the
// receiver sees it.
bool HostWentAway() {
    ProcessLink& l = Link();
    std::lock_guard<std::mutex> g(l.lock);
    if (!l.connected) return true;
    struct pollfd p = {l.socket, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    LoseLink(l);
    return true;
}

// Says a connection's hello: true when the host took it.
template <class Request>
bool Hello(int fd, const Request& request, typename Request::Reply* reply) {
    std::vector<uint8_t> body;
    if (!qtr5host::SendFrame(fd, qtr5host::RequestFrame(request).Frame()) || !qtr5host::RecvFrame(fd, &body))
        return false;
    Reader in(body);
    return in.U32() == 0 && qtr5host::DecodeAll(in, reply);
}

uint32_t SessionId() {
    const char* s = getenv("QTR5_SESSION");
    // An unset or empty variable means session 1; text that does not start with a number gives 0.
    return s && *s ? static_cast<uint32_t>(strtoul(s, nullptr, 10)) : 1;
}

// Connects the process once; later threads reuse it.
bool EnsureProcess() {
    ProcessLink& l = Link();
    std::lock_guard<std::mutex> g(l.lock);
    if (l.connected) return true;
    l.socketPath = qtr5host::DefaultStateDir() + "/" + qtr5host::kSocketName;
    int fd = ConnectSocket(l.socketPath);
    if (fd < 0) {
        if (!l.failedOnce) fprintf(stderr, "qtr5um: cannot reach the host at %s\n", l.socketPath.c_str());
        l.failedOnce = true;
        return false;
    }
    // The hosts this process lost before name the handles of this one.
    wire::HelloProcess::Reply hello;
    if (!Hello(fd, wire::HelloProcess{qtr5host::kProtocolVersion, SessionId(), l.generation - 1}, &hello)) {
        ::close(fd);
        return false;
    }
    l.processId = hello.processId;
    l.token = hello.token;
    l.socket = fd;
    l.connected = true;
    l.pushesRead = 0;
    std::thread(Receiver, fd).detach();
    return true;
}

unsigned Generation() {
    ProcessLink& l = Link();
    std::lock_guard<std::mutex> g(l.lock);
    return l.generation;
}

bool EnsureThread(ThreadState& t) {
    if (t.socket >= 0 && t.generation == Generation()) return true;
    if (t.socket >= 0) {
        ::close(t.socket);
        t.socket = -1;
        delete t.reader;
        t.reader = nullptr;
    }
    if (!EnsureProcess()) return false;
    std::string path;
    DWORD processId;
    uint64_t token;
    {
        ProcessLink& l = Link();
        std::lock_guard<std::mutex> g(l.lock);
        path = l.socketPath;
        processId = l.processId;
        token = l.token;
        t.generation = l.generation;
    }
    int fd = ConnectSocket(path);
    if (fd < 0) return false;
    wire::Nothing joined;
    if (!Hello(fd, wire::HelloThread{qtr5host::kProtocolVersion, processId, token, t.threadId}, &joined)) {
        ::close(fd);
        return false;
    }
    t.socket = fd;
    t.reader = new qtr5host::FrameReader(fd);
    return true;
}

// The child of a fork is a new process: it connects anew.
void AfterForkChild() {
    ProcessLink& l = Link();
    // Built anew instead of unlocked: the mutex may have been held at the fork by a thread that
    // does not exist in the child, and locking it would then hang.
    new (&l.lock) std::mutex;
    new (&l.pushRead) std::condition_variable;
    if (l.socket >= 0) ::close(l.socket);
    l.socket = -1;
    l.connected = false;
    new (&ThreadsLock()) std::mutex;
    // Only the forking thread lives on in the child, so the other entries name threads that are
    // not there.
    Threads().clear();
    ThreadState& t = Thread();
    // Closes the child's copy of the descriptor; the parent's connection stays open.
    if (t.socket >= 0) ::close(t.socket);
    t.socket = -1;
    delete t.reader;
    t.reader = nullptr;
    t.threadId = static_cast<DWORD>(syscall(SYS_gettid));
    Threads()[t.threadId] = &t;
}

// The state of the thread. The main thread's lives to the very end of the
// process, so that the destructors of a program's globals, which run after
// thread-local destructors, may still call the layer (a service module
// closes its handles there).
thread_local ThreadState* tState = nullptr;

struct Holder {
    ThreadState* state = nullptr;
    ~Holder() {
        if (!state) return;
        state->Ending();
        {
            std::lock_guard<std::mutex> g(ThreadsLock());
            Threads().erase(state->threadId);
        }
        if (state->socket >= 0) ::close(state->socket);
        delete state->reader;
        delete state;
        state = nullptr;
        tState = nullptr;
    }
};
thread_local Holder tHolder;

}  // namespace

ThreadState& Thread() {
    static std::once_flag forkHook;
    std::call_once(forkHook, [] { pthread_atfork(nullptr, nullptr, AfterForkChild); });
    if (!tState) {
        tState = new ThreadState;
        tState->threadId = static_cast<DWORD>(syscall(SYS_gettid));
        if (tState->threadId != static_cast<DWORD>(getpid())) tHolder.state = tState;
        std::lock_guard<std::mutex> g(ThreadsLock());
        Threads()[tState->threadId] = tState;
    }
    return *tState;
}

unsigned LinkGeneration() { return Generation(); }

bool MachineThreadsRaised() {
    const char* raised = getenv("QTR5_RAISED_THREADS");
    return raised != nullptr && strcmp(raised, "1") == 0;
}

bool SetThreadNice(int nice) { return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0; }

// Takes the threads' lock first and the APC lock second; keep that order elsewhere. It only
// queues: the routine runs when the target thread itself calls RunApcs.
bool QueueApcTo(DWORD threadId, Apc apc) {
    // The threads' lock keeps the target's state alive while we queue.
    std::lock_guard<std::mutex> g(ThreadsLock());
    auto it = Threads().find(threadId);
    if (it == Threads().end()) return false;
    std::lock_guard<std::mutex> q(it->second->apcLock);
    it->second->apcs.push_back(std::move(apc));
    return true;
}

void ThreadState::Ending() {
    // The main thread ends with the process: it gets no thread detach.
    if (threadId != static_cast<DWORD>(getpid()) && !detachDone) {
        // Set before the call, so that a second Ending does not deliver the detach again.
        detachDone = true;
        NotifyThreadDetach();
    }
}

void AwaitPushes(uint64_t count) {
    ThreadState& t = Thread();
    ProcessLink& l = Link();
    std::unique_lock<std::mutex> g(l.lock);
    // A lost connection ends the wait: its pushes will not come.
    while (l.connected && l.generation == t.generation && l.pushesRead < count) l.pushRead.wait(g);
}

DWORD ProcessId() {
    // Without a host there is no assigned ID, and the system's own process ID stands in.
    if (!EnsureProcess()) return static_cast<DWORD>(getpid());
    ProcessLink& l = Link();
    std::lock_guard<std::mutex> g(l.lock);
    return l.processId;
}

namespace {

void DropThreadConnection(ThreadState& t) {
    ::close(t.socket);
    t.socket = -1;
    delete t.reader;
    t.reader = nullptr;
}

}  // namespace

bool CallFrame(Writer& request, int fd, std::vector<uint8_t>* reply, DWORD* error) {
    ThreadState& t = Thread();
    // A host that went away was a machine of its own: the request is made
    // once more, of the host serving now (where an old handle names nothing).
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!EnsureThread(t)) break;
        if (qtr5host::SendFrame(t.socket, request.Frame(), fd) && t.reader->Next(reply) && reply->size() >= 4) {
            memcpy(error, reply->data(), 4);
            return true;
        }
        DropThreadConnection(t);
        if (!HostWentAway()) break;
    }
    *error = ERROR_NOT_READY;
    return false;
}

bool PostFrame(Writer& request) {
    ThreadState& t = Thread();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!EnsureThread(t)) break;
        if (qtr5host::SendFrame(t.socket, request.Frame())) return true;
        DropThreadConnection(t);
        if (!HostWentAway()) break;
    }
    return false;
}

size_t RunApcs() {
    ThreadState& t = Thread();
    size_t n = 0;
    for (;;) {
        Apc apc;
        {
            // Released before the routine runs, because the routine may queue another APC to this
            // thread. Such an APC is picked up by the same loop.
            std::lock_guard<std::mutex> g(t.apcLock);
            if (t.apcs.empty()) break;
            apc = std::move(t.apcs.front());
            t.apcs.pop_front();
        }
        apc.run();
        ++n;
    }
    return n;
}

}  // namespace qtr5um
