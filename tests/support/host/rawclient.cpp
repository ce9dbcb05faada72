// The raw wire client of the tests.
#include "rawclient.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace qtr5test {

using qtr5host::Reader;
using qtr5host::Writer;

// Opens connections to the host's socket and speaks its protocol frame by frame. Exchange carries
// one request and its reply; the hello functions build on it, and RawProcess uses the id and token
// from the process hello to open a thread connection for the same process. Failures to connect or
// to get an answer come back as -1 or false, not as exceptions.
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

long Exchange(int socket, Writer& request, std::vector<uint8_t>* reply, int fd) {
    std::vector<uint8_t> body;
    // A reply starts with a 32-bit error, so a body under 4 bytes counts as no answer.
    if (!qtr5host::SendFrame(socket, request.Frame(), fd) || !qtr5host::RecvFrame(socket, &body) || body.size() < 4)
        return -1;
    // The copy still includes the error word; Call skips it before it decodes the fields.
    if (reply) *reply = body;
    return Reader(body).U32();
}

bool HostHangsUp(int socket) {
    struct pollfd p = {socket, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;
    char c;
    // A recv of 0 bytes is the end of the stream. If the host sent data instead, one byte is
    // consumed and the answer is false, unless poll also reported a hang-up.
    return recv(socket, &c, 1, MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR));
}

long HelloProcess(int socket, uint32_t* id, uint64_t* token) {
    // Zeroed, so id and token come out as 0 when the hello fails.
    qtr5host::wire::HelloProcess::Reply reply{};
    long error = Call(socket, qtr5host::wire::HelloProcess{qtr5host::kProtocolVersion, 1, 0}, &reply);
    if (id) *id = reply.processId;
    if (token) *token = reply.token;
    return error;
}

bool HelloAnswered(const std::string& socketPath) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // A full backlog refuses at once instead of blocking.
    bool answered = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        int flags = fcntl(fd, F_GETFL);
        // Back to blocking, since the one-second limits set next have no effect on a non-blocking
        // socket.
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        struct timeval second = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
        answered = HelloProcess(fd) == 0;
    }
    close(fd);
    return answered;
}

RawProcess::RawProcess(const std::string& socketPath) {
    process = ConnectTo(socketPath);
    // On failure thread stays -1, so connected() is false even if the process connection is open.
    if (process < 0 || HelloProcess(process, &id, &token) != 0) return;
    int t = ConnectTo(socketPath);
    // The thread connection names its process by the id and token just received, so the process
    // hello must come first.
    if (t >= 0 && Call(t, qtr5host::wire::HelloThread{qtr5host::kProtocolVersion, id, token, 1}) == 0) {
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
    // Forgotten after closing, so that the destructor does not close the same number again once it
    // may stand for another descriptor.
    process = -1;
}

}  // namespace qtr5test
