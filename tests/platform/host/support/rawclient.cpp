// The raw wire client of the tests.
#include "rawclient.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qtr5test {

using qtr5host::Op;
using qtr5host::Reader;
using qtr5host::Writer;

// Gives the caller a connected stream socket to close. The path has to be shorter than sun_path
// because its terminating null is copied along with it.
int ConnectTo(const std::string& socketPath) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one frame and blocks for one reply. The first four bytes of the reply are its status and
// become the result; -1 means a failed transfer or a reply too short to hold one.
long Exchange(int socket, Writer& request, std::vector<uint8_t>* reply, int fd) {
    std::vector<uint8_t> body;
    if (!qtr5host::SendFrame(socket, request.Frame(), fd) || !qtr5host::RecvFrame(socket, &body) || body.size() < 4)
        return -1;
    if (reply) *reply = body;
    return Reader(body).U32();
}

// A read of zero bytes is the peer's orderly close. If unread data is waiting, recv returns 1 and
// the answer rests on POLLHUP or POLLERR.
bool HostHangsUp(int socket) {
    struct pollfd p = {socket, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;
    char c;
    return recv(socket, &c, 1, MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR));
}

RawProcess::RawProcess(const std::string& socketPath) {
    process = ConnectTo(socketPath);
    if (process < 0) return;
    Writer hello;
    hello.U32(static_cast<uint32_t>(Op::HelloProcess));
    hello.U32(qtr5host::kProtocolVersion);
    hello.U32(1);
    std::vector<uint8_t> reply;
    if (Exchange(process, hello, &reply) != 0) return;
    Reader r(reply);
    // The reply still starts with the status Exchange has read, so it is skipped.
    r.U32();
    id = r.U32();
    token = r.U64();
    int t = ConnectTo(socketPath);
    Writer join;
    join.U32(static_cast<uint32_t>(Op::HelloThread));
    join.U32(qtr5host::kProtocolVersion);
    join.U32(id);
    join.U64(token);
    join.U32(1);
    if (t >= 0 && Exchange(t, join) == 0) {
        thread = t;
    } else if (t >= 0) {
        close(t);
    }
}

RawProcess::~RawProcess() {
    if (thread >= 0) close(thread);
    CloseProcessConnection();
}

void RawProcess::CloseProcessConnection() {
    if (process >= 0) close(process);
    // Keeps the destructor from closing the same descriptor again.
    process = -1;
}

}  // namespace qtr5test
