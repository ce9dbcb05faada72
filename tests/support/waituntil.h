// For a state that nothing signals (an event cleared, a count reached): the
// condition is polled, the processor given up in between, until a deadline
// that a slow machine still meets.
#pragma once

#include <chrono>
#include <thread>

namespace testwait {

// A pause of 0 only yields; a longer one sleeps between polls (for a
// condition that asks another process, such as the X server or the host).
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::seconds timeout = std::chrono::seconds(60),
               std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (pause.count() == 0)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace testwait
