// The reference the host-path benchmarks report against: one round trip of
// a 16-byte message over a Unix-socket pair whose far end is a thread that
// echoes it, measured in the same run. Each trip wakes a sleeping thread on
// either side, which is what this machine's waits and posted requests cost.
#pragma once

#include <thread>

namespace benchref {

// A Unix-socket pair whose far end echoes what it reads.
class SocketEcho {
public:
    SocketEcho();
    ~SocketEcho();
    SocketEcho(const SocketEcho&) = delete;
    SocketEcho& operator=(const SocketEcho&) = delete;
    bool ok() const { return ok_; }
    // One 16-byte message there and back.
    bool RoundTrip();

private:
    int fds_[2] = {-1, -1};
    bool ok_ = false;
    std::thread echoer_;
};

// Nanoseconds of one round trip, over 200 ms of them; 0 when the pair failed.
double SocketRoundTripNs();

}  // namespace benchref
