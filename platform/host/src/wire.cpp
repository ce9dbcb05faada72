// Framing over stream sockets, with descriptor passing.
#include <qtr5host/protocol.h>

#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

namespace qtr5host {

namespace {

bool WriteAll(int socket, const uint8_t* data, size_t size) {
    while (size) {
        ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Room for one descriptor's control message, aligned for its header.
union DescriptorControl {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
};

struct msghdr MessageFor(struct iovec* iov, DescriptorControl* control) {
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control->buf;
    msg.msg_controllen = sizeof control->buf;
    return msg;
}

// One receive of at most size bytes into data (retried on EINTR); every
// descriptor that comes with the bytes goes to take. Answers what recvmsg
// answers.
template <typename Take>
ssize_t ReceiveSome(int socket, uint8_t* data, size_t size, Take take, int flags = 0) {
    for (;;) {
        struct iovec iov = {data, size};
        DescriptorControl control;
        struct msghdr msg = MessageFor(&iov, &control);
        ssize_t received = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | flags);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return received;
        for (struct cmsghdr* part = CMSG_FIRSTHDR(&msg); part; part = CMSG_NXTHDR(&msg, part)) {
            if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS) {
                int descriptor;
                memcpy(&descriptor, CMSG_DATA(part), sizeof(int));
                take(descriptor);
            }
        }
        return received;
    }
}

// Reads exactly size bytes; the first descriptor that comes along is kept in
// *fd when fd asks for one, any other is closed.
bool ReadAll(int socket, uint8_t* data, size_t size, int* fd) {
    auto keepFirst = [fd](int descriptor) {
        if (fd && *fd < 0)
            *fd = descriptor;
        else
            ::close(descriptor);
    };
    while (size) {
        ssize_t received = ReceiveSome(socket, data, size, keepFirst);
        if (received <= 0) return false;
        data += received;
        size -= static_cast<size_t>(received);
    }
    return true;
}

}  // namespace

bool SendFrame(int socket, const std::vector<uint8_t>& frame, int fd) {
    if (fd < 0) return WriteAll(socket, frame.data(), frame.size());
    // The descriptor rides on the first byte; the rest follows normally.
    struct iovec iov = {const_cast<uint8_t*>(frame.data()), 1};
    DescriptorControl control = {};
    struct msghdr msg = MessageFor(&iov, &control);
    struct cmsghdr* part = CMSG_FIRSTHDR(&msg);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(part), &fd, sizeof(int));
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != 1) return false;
    return WriteAll(socket, frame.data() + 1, frame.size() - 1);
}

bool RecvFrame(int socket, std::vector<uint8_t>* body, int* fd) {
    if (fd) *fd = -1;
    uint8_t header[4];
    if (!ReadAll(socket, header, 4, fd)) return false;
    uint32_t size;
    memcpy(&size, header, 4);
    if (size > kMaxFrame) return false;
    body->resize(size);
    return size == 0 || ReadAll(socket, body->data(), size, fd);
}

FrameReader::~FrameReader() {
    for (int fd : fds_) ::close(fd);
}

// A reader blocked in recvmsg on a stream socket is also woken each time its
// peer takes bytes this side sent (the socket's one wait queue serves both
// directions); poll for input wakes only for input.
bool FrameReader::WaitForBytes() {
    for (;;) {
        int timeout = -1;
        if (deadline_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
            if (left <= 0) return false;
            timeout = static_cast<int>(std::min<long long>(left, 60000));
        }
        struct pollfd readable = {socket_, POLLIN, 0};
        int ready = ::poll(&readable, 1, timeout);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool FrameReader::Fill(size_t want) {
    constexpr size_t kChunk = 65536;
    while (end_ - start_ < want) {
        if (start_ > 0 && start_ == end_) start_ = end_ = 0;
        size_t missing = want - (end_ - start_);
        size_t room = std::min(missing, kChunk);
        if (buffer_.size() - end_ < room && start_ > 0) {
            // Move the unread part to the front.
            memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (buffer_.size() - end_ < room) {
            // At most doubles: a frame's announced length costs nothing until its bytes come.
            buffer_.resize(end_ + std::max(kChunk, std::min(missing, buffer_.size())));
        }
        if (!WaitForBytes()) return false;
        ssize_t received = ReceiveSome(
            socket_, buffer_.data() + end_, buffer_.size() - end_,
            [this](int descriptor) { fds_.push_back(descriptor); }, MSG_DONTWAIT);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (received <= 0) return false;
        end_ += static_cast<size_t>(received);
    }
    return true;
}

bool FrameReader::Next(std::vector<uint8_t>* body, int* fd) {
    if (fd) *fd = -1;
    if (!Fill(4)) return false;
    uint32_t size;
    memcpy(&size, buffer_.data() + start_, 4);
    if (size > limit_ || !Fill(4 + static_cast<size_t>(size))) return false;
    body->assign(buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 4),
                 buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 4 + size));
    start_ += 4 + size;
    // A descriptor travels with the frame it was sent with; requests carry
    // at most one and wait for their reply, so the first one is this frame's.
    if (!fds_.empty()) {
        if (fd) {
            *fd = fds_.front();
        } else {
            ::close(fds_.front());
        }
        fds_.erase(fds_.begin());
    }
    return true;
}

std::string DefaultStateDir() {
    if (const char* dir = getenv("QTR5_STATE_DIR"); dir && *dir) return dir;
    if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return std::string(runtime) + "/qtr5";
    const char* user = getenv("USER");
    std::string name = user && *user ? user : std::to_string(getuid());
    return "/tmp/qtr5-" + name;
}

}  // namespace qtr5host
