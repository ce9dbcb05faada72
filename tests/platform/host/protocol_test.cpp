// The host against clients that break the protocol: it refuses them and goes
// on serving everyone else.
#include <windows.h>

#include <gtest/gtest.h>
#include <qtr5host/protocol.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "hosttest.h"
#include "rawclient.h"

namespace {

using qtr5host::Op;
using qtr5host::Reader;
using qtr5host::Writer;

using qtr5test::ConnectTo;
using qtr5test::Exchange;
using qtr5test::HostHangsUp;

constexpr unsigned kHour = 3600000;

class ProtocolTest : public ::testing::Test {
protected:
    qtr5test::TestHost host;
    std::string socketPath() { return host.host().SocketPath(); }
};

TEST_F(ProtocolTest, BadHellosAreTurnedAway) {
    int fd = ConnectTo(socketPath());
    Writer wrongVersion;
    wrongVersion.U32(static_cast<uint32_t>(Op::HelloProcess));
    wrongVersion.U32(999);
    EXPECT_EQ(Exchange(fd, wrongVersion), -1);
    close(fd);
    fd = ConnectTo(socketPath());
    Writer badToken;
    badToken.U32(static_cast<uint32_t>(Op::HelloThread));
    badToken.U32(qtr5host::kProtocolVersion);
    badToken.U32(12345);
    badToken.U64(0xBAD);
    badToken.U32(1);
    EXPECT_EQ(Exchange(fd, badToken), static_cast<long>(ERROR_INVALID_HANDLE));
    close(fd);
}

TEST_F(ProtocolTest, MalformedRequestsGetErrorsAndTheConnectionLives) {
    qtr5test::RawProcess raw(socketPath());
    ASSERT_TRUE(raw.connected());
    int thread = raw.thread;

    Writer unknown;
    unknown.U32(0xFFFF);
    EXPECT_EQ(Exchange(thread, unknown), static_cast<long>(ERROR_INVALID_FUNCTION));
    Writer truncated;  // a wait that names more handles than it carries
    truncated.U32(static_cast<uint32_t>(Op::Wait));
    truncated.U32(3);
    truncated.U64(4);
    EXPECT_EQ(Exchange(thread, truncated), static_cast<long>(ERROR_INVALID_PARAMETER));
    Writer oddString;  // a string of an odd number of bytes
    oddString.U32(static_cast<uint32_t>(Op::OpenEvent));
    oddString.U32(SYNCHRONIZE);
    oddString.Bytes("abc", 3);
    EXPECT_EQ(Exchange(thread, oddString), static_cast<long>(ERROR_INVALID_PARAMETER));
    Writer strangerHandle;
    strangerHandle.U32(static_cast<uint32_t>(Op::SetEvent));
    strangerHandle.U64(0x12345678);
    EXPECT_EQ(Exchange(thread, strangerHandle), static_cast<long>(ERROR_INVALID_HANDLE));
    // Device I/O naming a memory region that was never registered.
    qtr5host::wire::DeviceIo badBuffer{};
    badBuffer.handle = 4;
    badBuffer.major = static_cast<uint32_t>(qtr5host::IoMajor::Read);
    badBuffer.output = {static_cast<uint32_t>(qtr5host::BufferKind::Region), 77, 0, 4096};
    EXPECT_EQ(qtr5test::Call(thread, badBuffer), static_cast<long>(ERROR_INVALID_USER_BUFFER));
    // An oversized frame ends that connection only.
    uint32_t huge = qtr5host::kMaxFrame + 1;
    ASSERT_EQ(send(thread, &huge, 4, MSG_NOSIGNAL), 4);
    char c;
    EXPECT_EQ(read(thread, &c, 1), 0);
    // Everyone else is served as before.
    HANDLE e = CreateEventW(NULL, TRUE, TRUE, NULL);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    CloseHandle(e);
}

TEST(NoHost, CallsFailWithAnErrorWhenNoHostServes) {
    qtr5test::TempDir empty;
    // Points the client layer at a folder in which no host was started. The setting outlasts this
    // test, but each TestHost replaces it with its own folder.
    setenv("QTR5_STATE_DIR", empty.path().c_str(), 1);
    SetLastError(0);
    EXPECT_EQ(CreateEventW(NULL, TRUE, FALSE, NULL), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE", 0, KEY_READ, &key), ERROR_NOT_READY);
    EXPECT_EQ(WaitForSingleObject((HANDLE)4, 0), WAIT_FAILED);
}

// Every request, with a byte more than its fields or one fewer, is refused
// as a whole (and nothing of it done); a request of no code or past the last
// is unknown.
template <class Request>
void ExpectWholeBodiesOnly(int thread, const char* name) {
    SCOPED_TRACE(name);
    Writer frame = qtr5host::RequestFrame(Request{});
    std::vector<uint8_t> body(frame.Frame().begin() + 4, frame.Frame().end());
    auto send = [&](std::vector<uint8_t> bytes) {
        Writer w;
        w.Raw(bytes.data(), bytes.size());
        if constexpr (std::is_same_v<typename Request::Reply, qtr5host::wire::NoReply>) {
            // Dropped unanswered, with no request to end: the next reply is the ping's.
            EXPECT_TRUE(qtr5host::SendFrame(thread, w.Frame()));
            return qtr5test::Call(thread, qtr5host::wire::Ping{}) == 0 ? static_cast<long>(ERROR_INVALID_PARAMETER)
                                                                       : -1L;
        }
        return Exchange(thread, w);
    };
    std::vector<uint8_t> longer = body;
    longer.push_back(0);
    EXPECT_EQ(send(longer), static_cast<long>(ERROR_INVALID_PARAMETER));
    if (body.size() > 4) {
        std::vector<uint8_t> shorter(body.begin(), body.end() - 1);
        EXPECT_EQ(send(shorter), static_cast<long>(ERROR_INVALID_PARAMETER));
    }
}

TEST_F(ProtocolTest, RequestsWithMissingOrExtraBytesAreRefused) {
    qtr5test::RawProcess raw(socketPath());
    ASSERT_TRUE(raw.connected());
#define QTR5_EXPECT_WHOLE(name) ExpectWholeBodiesOnly<qtr5host::wire::name>(raw.thread, #name);
    QTR5_REQUESTS(QTR5_EXPECT_WHOLE)
#undef QTR5_EXPECT_WHOLE
    // Nothing of them was done: no event came of the creates.
    EXPECT_EQ(qtr5test::Call(raw.thread, qtr5host::wire::SetEvent{4}), static_cast<long>(ERROR_INVALID_HANDLE));
    for (uint32_t code : {0u, static_cast<uint32_t>(Op::End)}) {
        Writer w;
        w.U32(code);
        EXPECT_EQ(Exchange(raw.thread, w), static_cast<long>(ERROR_INVALID_FUNCTION));
    }
}

// A restarted host is a new machine: the handles of the old one fail, and
// never name the new one's objects, whatever the client knew of them.
TEST_F(ProtocolTest, HandlesOfAHostThatRestartedAreInvalid) {
    HANDLE old = CreateEventW(NULL, TRUE, TRUE, NULL);
    ASSERT_NE(old, nullptr);
    host.Stop();
    ASSERT_TRUE(host.Start());
    HANDLE fresh = CreateEventW(NULL, TRUE, FALSE, NULL);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(SetEvent(old));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(old, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(fresh));
}

qtr5host::HostConfig Admission(unsigned connectionsPerPeer, unsigned helloTimeoutMs) {
    qtr5host::HostConfig config;
    config.connectionsPerPeer = connectionsPerPeer;
    config.helloTimeoutMs = helloTimeoutMs;
    return config;
}

// Before its hello a connection may announce no more than a hello needs: the
// host ends it instead of waiting for (and making room for) 64 MiB.
TEST(Admission, ALargeFrameBeforeHelloEndsTheConnectionAtOnce) {
    qtr5test::TestHost host(Admission(256, kHour));
    int fd = ConnectTo(host.host().SocketPath());
    uint32_t announced = qtr5host::kMaxFrame;
    ASSERT_EQ(send(fd, &announced, 4, MSG_NOSIGNAL), 4);
    ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(HostHangsUp(fd));
    close(fd);
}

// Connections that say nothing, or stop in the middle of their hello, are
// closed once the hello's time is up.
TEST(Admission, ConnectionsThatSayNoHelloAreClosed) {
    qtr5test::TestHost host(Admission(256, 100));
    int silent = ConnectTo(host.host().SocketPath());
    int halfway = ConnectTo(host.host().SocketPath());
    uint32_t announced = 12;
    ASSERT_EQ(send(halfway, &announced, 4, MSG_NOSIGNAL), 4);
    ASSERT_EQ(send(halfway, "\x01\x00", 2, MSG_NOSIGNAL), 2);
    EXPECT_TRUE(HostHangsUp(silent));
    EXPECT_TRUE(HostHangsUp(halfway));
    close(silent);
    close(halfway);
}

// One peer process holds a bounded number of connections: one more is closed
// at once, and one fewer makes room again.
TEST(Admission, APeerHoldsABoundedNumberOfConnections) {
    qtr5test::TestHost host(Admission(4, kHour));
    const std::string path = host.host().SocketPath();
    int held[4];
    for (int& fd : held) fd = ConnectTo(path);
    int extra = ConnectTo(path);
    EXPECT_TRUE(HostHangsUp(extra));
    close(extra);
    close(held[0]);
    EXPECT_TRUE(qtr5test::Eventually([&] { return qtr5test::HelloAnswered(path); }));
    for (int fd : held) close(fd);
}

// The hello of each kind with a field missing, or one too many, is refused.
TEST_F(ProtocolTest, HellosWithMissingOrExtraFieldsAreRefused) {
    uint32_t id = 0;
    uint64_t token = 0;
    int process = ConnectTo(socketPath());
    ASSERT_EQ(qtr5test::HelloProcess(process, &id, &token), 0);
    struct Row {
        const char* name;
        Op op;
        int fields;  // of u32 each, after the version
        bool extra;
    };
    for (const Row& row : {Row{"process without incarnation", Op::HelloProcess, 1, false},
                           Row{"process with more", Op::HelloProcess, 3, false},
                           Row{"thread without thread", Op::HelloThread, -1, false},
                           Row{"thread with more", Op::HelloThread, 0, true}}) {
        SCOPED_TRACE(row.name);
        int fd = ConnectTo(socketPath());
        Writer hello;
        hello.U32(static_cast<uint32_t>(row.op));
        hello.U32(qtr5host::kProtocolVersion);
        if (row.op == Op::HelloThread) {
            hello.U32(id);
            hello.U64(token);
            if (row.fields == 0) hello.U32(1);
            if (row.extra) hello.U32(2);
        } else {
            for (int i = 0; i < row.fields; ++i) hello.U32(1);
        }
        EXPECT_EQ(Exchange(fd, hello), -1);
        close(fd);
    }
    close(process);
}

// Where the socket goes, whatever is there is replaced, and the socket is
// its user's alone whatever the umask.
TEST(HostSocket, IsItsUsersAloneWhateverTheUmaskAndWhateverWasThere) {
    qtr5test::TempDir dir;
    std::string path = dir.path() + "/" + qtr5host::kSocketName;
    ASSERT_EQ(symlink("/nonexistent/qtr5", path.c_str()), 0);
    qtr5host::HostConfig config;
    config.stateDir = dir.path();
    qtr5host::Host host(config);
    mode_t umask = ::umask(0);
    std::string error;
    bool started = host.Start(&error);
    ::umask(umask);
    ASSERT_TRUE(started) << error;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    host.Stop();
    EXPECT_NE(lstat(path.c_str(), &st), 0);
}

using qtr5test::BecomeNobody;

// Says hello as another user: 0 when the host hangs up without an answer.
QTR5_CHILD_SCENARIO(HelloAsAnotherUser) {
    if (!BecomeNobody()) return 3;
    int fd = ConnectTo(arg);
    if (fd < 0) return 4;
    return qtr5test::HelloProcess(fd) == -1 ? 0 : 1;
}

// A host of another user: answers every frame with success and a handle.
QTR5_CHILD_SCENARIO(HostOfAnotherUser) {
    if (!BecomeNobody()) return 3;
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = arg + "/" + qtr5host::kSocketName;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0666) != 0 ||
        listen(listener, 8) != 0)
        return 4;
    std::vector<struct pollfd> fds = {{listener, POLLIN, 0}};
    for (;;) {
        poll(fds.data(), fds.size(), -1);
        if (fds[0].revents & POLLIN) fds.push_back({accept(listener, nullptr, nullptr), POLLIN, 0});
        for (size_t i = 1; i < fds.size(); ++i) {
            std::vector<uint8_t> body;
            if (!(fds[i].revents & POLLIN) || !qtr5host::RecvFrame(fds[i].fd, &body)) continue;
            Writer w;
            w.U32(0);
            w.U32(4);
            w.U64(4);
            qtr5host::SendFrame(fds[i].fd, w.Frame());
        }
    }
}

// The state folder's door serves only the host's own user, whatever the
// folder lets through; other users come by the public door.
TEST(PeerIdentity, HostTurnsAwayAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    qtr5test::TestHost host;
    ASSERT_EQ(chmod(host.dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(host.host().SocketPath().c_str(), 0666), 0);
    qtr5test::Child child("HelloAsAnotherUser", host.host().SocketPath());
    EXPECT_EQ(child.Wait(), 0);
}

// The user-mode layer uses only a host of its own user.
TEST(PeerIdentity, ClientRefusesAHostOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    qtr5test::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    qtr5test::Child child("HostOfAnotherUser", dir.path());
    std::string path = dir.path() + "/" + qtr5host::kSocketName;
    ASSERT_TRUE(qtr5test::Eventually([&] {
        int fd = ConnectTo(path);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }));
    setenv("QTR5_STATE_DIR", dir.path().c_str(), 1);
    EXPECT_EQ(CreateEventW(NULL, TRUE, FALSE, NULL), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
}

}  // namespace
