// The host against clients that break the protocol: it refuses them and goes
// on serving everyone else.
#include <windows.h>

#include <gtest/gtest.h>
#include <qtr5host/protocol.h>

#include <sys/socket.h>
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
    // A real process connection, then a thread connection of our own.
    int process = ConnectTo(socketPath());
    Writer hello;
    hello.U32(static_cast<uint32_t>(Op::HelloProcess));
    hello.U32(qtr5host::kProtocolVersion);
    hello.U32(1);
    std::vector<uint8_t> reply;
    ASSERT_EQ(Exchange(process, hello, &reply), 0);
    Reader r(reply);
    r.U32();
    uint32_t pid = r.U32();
    uint64_t token = r.U64();
    int thread = ConnectTo(socketPath());
    Writer join;
    join.U32(static_cast<uint32_t>(Op::HelloThread));
    join.U32(qtr5host::kProtocolVersion);
    join.U32(pid);
    join.U64(token);
    join.U32(1);
    ASSERT_EQ(Exchange(thread, join), 0);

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
    Writer badBuffer;  // device I/O naming a memory region that was never registered
    badBuffer.U32(static_cast<uint32_t>(Op::DeviceIo));
    badBuffer.U64(4);
    badBuffer.U32(3);
    badBuffer.U32(0);
    badBuffer.U64(0);
    badBuffer.U64(0);
    badBuffer.U64(0);
    badBuffer.U32(0);
    badBuffer.U32(0);
    badBuffer.U32(static_cast<uint32_t>(qtr5host::BufferKind::Region));
    badBuffer.U32(77);
    badBuffer.U64(0);
    badBuffer.U32(4096);
    EXPECT_EQ(Exchange(thread, badBuffer), static_cast<long>(ERROR_INVALID_USER_BUFFER));
    // An oversized frame ends that connection only.
    uint32_t huge = qtr5host::kMaxFrame + 1;
    ASSERT_EQ(send(thread, &huge, 4, MSG_NOSIGNAL), 4);
    char c;
    EXPECT_EQ(read(thread, &c, 1), 0);
    close(thread);
    close(process);
    // Everyone else is served as before.
    HANDLE e = CreateEventW(NULL, TRUE, TRUE, NULL);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    CloseHandle(e);
}

TEST(NoHost, CallsFailWithAnErrorWhenNoHostServes) {
    qtr5test::TempDir empty;
    setenv("QTR5_STATE_DIR", empty.path().c_str(), 1);
    SetLastError(0);
    EXPECT_EQ(CreateEventW(NULL, TRUE, FALSE, NULL), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE", 0, KEY_READ, &key), ERROR_NOT_READY);
    EXPECT_EQ(WaitForSingleObject((HANDLE)4, 0), WAIT_FAILED);
}

}  // namespace
