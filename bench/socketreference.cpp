/*
 * Times echo trips over a socket pair in batches of 64 between clock reads, which spreads the cost
 * of the clock thinly. The constructor starts the echo thread, RoundTrip writes and reads the near
 * end, and the destructor ends the thread.
 */
#include "socketreference.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace benchref {

SocketEcho::SocketEcho() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) return;
    ok_ = true;
    echoer_ = std::thread([fd = fds_[1]] {
        char buf[64];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0 || write(fd, buf, static_cast<size_t>(n)) != n) return;
        }
    });
}

SocketEcho::~SocketEcho() {
    if (!ok_) return;
    // Closing the near end makes the thread's read return 0, so the join can finish. The far end
    // stays open until then because the thread still uses it.
    close(fds_[0]);
    echoer_.join();
    close(fds_[1]);
}

bool SocketEcho::RoundTrip() {
    char msg[16] = {};
    if (write(fds_[0], msg, sizeof msg) != sizeof msg) return false;
    size_t got = 0;
    while (got < sizeof msg) {
        ssize_t n = read(fds_[0], msg + got, sizeof msg - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

double SocketRoundTripNs() {
    SocketEcho echo;
    if (!echo.ok()) return 0;
    const auto start = std::chrono::steady_clock::now();
    uint64_t trips = 0;
    auto now = start;
    for (; now - start < std::chrono::milliseconds(200); now = std::chrono::steady_clock::now())
        for (int i = 0; i < 64 && echo.RoundTrip(); i++) trips++;
    return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(trips ? trips : 1);
}

}  // namespace benchref
