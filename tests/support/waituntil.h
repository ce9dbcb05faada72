// For a state that nothing signals (an event cleared, a count reached): the
// condition is polled, the processor given up in between, until a deadline
// that a slow machine still meets.
#pragma once

#include <chrono>
#include <thread>

namespace testwait {

template <class Condition>
bool WaitUntil(Condition condition, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace testwait
