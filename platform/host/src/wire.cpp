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

bool WriteAll(int s, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t k = ::send(s, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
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

// One receive of at most n bytes into p (retried on EINTR); every descriptor
// that comes with the bytes goes to take. Answers what recvmsg answers.
template <typename Take>
ssize_t ReceiveSome(int s, uint8_t* p, size_t n, Take take) {
    for (;;) {
        struct iovec iov = {p, n};
        DescriptorControl control;
        struct msghdr msg = MessageFor(&iov, &control);
        ssize_t k = ::recvmsg(s, &msg, MSG_CMSG_CLOEXEC);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return k;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                int received;
                memcpy(&received, CMSG_DATA(c), sizeof(int));
                take(received);
            }
        }
        return k;
    }
}

// Reads exactly n bytes; the first descriptor that comes along is kept in *fd
// when fd asks for one, any other is closed.
bool ReadAll(int s, uint8_t* p, size_t n, int* fd) {
    auto keepFirst = [fd](int received) {
        if (fd && *fd < 0)
            *fd = received;
        else
            ::close(received);
    };
    while (n) {
        ssize_t k = ReceiveSome(s, p, n, keepFirst);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

}  // namespace

bool SendFrame(int s, const std::vector<uint8_t>& frame, int fd) {
    if (fd < 0) return WriteAll(s, frame.data(), frame.size());
    // The descriptor rides on the first byte; the rest follows normally.
    struct iovec iov = {const_cast<uint8_t*>(frame.data()), 1};
    DescriptorControl control = {};
    struct msghdr msg = MessageFor(&iov, &control);
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ssize_t k;
    do {
        k = ::sendmsg(s, &msg, MSG_NOSIGNAL);
    } while (k < 0 && errno == EINTR);
    if (k != 1) return false;
    return WriteAll(s, frame.data() + 1, frame.size() - 1);
}

bool RecvFrame(int s, std::vector<uint8_t>* body, int* fd) {
    if (fd) *fd = -1;
    uint8_t header[4];
    if (!ReadAll(s, header, 4, fd)) return false;
    uint32_t n;
    memcpy(&n, header, 4);
    if (n > kMaxFrame) return false;
    body->resize(n);
    return n == 0 || ReadAll(s, body->data(), n, fd);
}

FrameReader::~FrameReader() {
    for (int fd : fds_) ::close(fd);
}

bool FrameReader::WaitForBytes() {
    if (!deadline_) return true;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p = {socket_, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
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
        ssize_t k = ReceiveSome(socket_, buffer_.data() + end_, buffer_.size() - end_,
                                [this](int received) { fds_.push_back(received); });
        if (k <= 0) return false;
        end_ += static_cast<size_t>(k);
    }
    return true;
}

bool FrameReader::Next(std::vector<uint8_t>* body, int* fd) {
    if (fd) *fd = -1;
    if (!Fill(4)) return false;
    uint32_t n;
    memcpy(&n, buffer_.data() + start_, 4);
    if (n > limit_ || !Fill(4 + static_cast<size_t>(n))) return false;
    body->assign(buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 4),
                 buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 4 + n));
    start_ += 4 + n;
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
    if (const char* d = getenv("QTR5_STATE_DIR"); d && *d) return d;
    if (const char* r = getenv("XDG_RUNTIME_DIR"); r && *r) return std::string(r) + "/qtr5";
    const char* user = getenv("USER");
    std::string name = user && *user ? user : std::to_string(getuid());
    return "/tmp/qtr5-" + name;
}

}  // namespace qtr5host
