// A device start that a test holds: the fake driver's start waits in Hold until
// the test releases it, and the test can wait until the start is there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kmtest {

class StartGate {
public:
    // In the driver's start; answers false when the test asked the start to fail.
    bool Hold() {
        std::unique_lock<std::mutex> g(lock_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(g, [this] { return released_; });
        return !fails_;
    }

    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::seconds(60), [this] { return held_; });
    }

    void Release(bool fail) {
        std::lock_guard<std::mutex> g(lock_);
        released_ = true;
        fails_ = fail;
        changed_.notify_all();
    }

    void Reset() {
        std::lock_guard<std::mutex> g(lock_);
        held_ = released_ = fails_ = false;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    bool fails_ = false;
};

}  // namespace kmtest
