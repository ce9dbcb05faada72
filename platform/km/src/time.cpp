// Clocks: a 10 MHz performance counter from the host's monotonic clock, the
// interrupt time since boot and a system time that moves with it.
#include "kernel_private.h"

#include <atomic>
#include <ctime>

using namespace simkm::kernel;

namespace {

using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10000000>>;

// Distance from 1601 to the Unix epoch in 100 ns units, added to turn host time into the kernel's
// system time.
constexpr ULONGLONG kUnixEpochAs1601 = 116444736000000000ULL;
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms clock tick
// Ten years of 365 days, or 3153600000000000 ticks. As nanoseconds that is about 3.2e17, which
// still fits a signed 64-bit count.
constexpr LONGLONG kLongestWait = 10LL * 365 * 24 * 3600 * 10000000;
// The one value whose negation overflows a LONGLONG, so the code that negates timeouts tests for
// it first.
constexpr LONGLONG kMinTime = -MAXLONGLONG - 1;

ULONGLONG HostSystemTime() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochAs1601 + static_cast<ULONGLONG>(std::chrono::duration_cast<Ticks>(since).count());
}

// The two boot values belong together: one is the zero of interrupt time, the other the system
// time at that moment.
struct Clock {
    std::atomic<ULONGLONG> bootCounter;
    std::atomic<ULONGLONG> bootSystemTime;
    Clock() : bootCounter(PerformanceCounter()), bootSystemTime(HostSystemTime()) {}
};

Clock& TheClock() {
    static Clock* clock = new Clock;
    return *clock;
}

}  // namespace

namespace simkm::kernel {

ULONGLONG PerformanceCounter() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<ULONGLONG>(std::chrono::duration_cast<Ticks>(since).count());
}

ULONGLONG InterruptTime() { return PerformanceCounter() - TheClock().bootCounter.load(std::memory_order_relaxed); }

// Built on the monotonic counter, so a change to the host's wall clock shows up only after
// ResetClock.
ULONGLONG SystemTime() { return TheClock().bootSystemTime.load(std::memory_order_relaxed) + InterruptTime(); }

// Interrupt time restarts near zero, and system time is taken from the host again.
void ResetClock() {
    Clock& clock = TheClock();
    clock.bootSystemTime.store(HostSystemTime());
    clock.bootCounter.store(PerformanceCounter());
}

// A negative timeout is relative and any other is an absolute system time: -10000 waits 1 ms. Zero
// or a moment already past gives a deadline of now, which makes the wait a poll.
std::chrono::steady_clock::time_point DeadlineOf(LONGLONG timeout) {
    LONGLONG wait;
    if (timeout < 0)
        wait = timeout == kMinTime ? kLongestWait : -timeout;
    else
        wait = timeout - static_cast<LONGLONG>(SystemTime());
    if (wait < 0) wait = 0;
    if (wait > kLongestWait) wait = kLongestWait;
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(Ticks(wait));
}

// Uses the same sign rule as DeadlineOf but answers in interrupt time, the scale that orders the
// timer list. With now at 5000, a dueTime of -10000 gives 15000, and an absolute time in the past
// gives 5000.
ULONGLONG DueInterruptTime(LONGLONG dueTime) {
    ULONGLONG now = InterruptTime();
    if (dueTime < 0) {
        ULONGLONG wait = dueTime == kMinTime ? kLongestWait : static_cast<ULONGLONG>(-dueTime);
        return now + wait;
    }
    LONGLONG ahead = dueTime - static_cast<LONGLONG>(SystemTime());
    return ahead > 0 ? now + static_cast<ULONGLONG>(ahead) : now;
}

}  // namespace simkm::kernel

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    if (PerformanceFrequency) PerformanceFrequency->QuadPart = 10000000;
    LARGE_INTEGER now;
    now.QuadPart = static_cast<LONGLONG>(PerformanceCounter());
    return now;
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = static_cast<LONGLONG>(SystemTime()); }

VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) { KeQuerySystemTime(CurrentTime); }

ULONGLONG KeQueryInterruptTime() { return InterruptTime(); }

ULONGLONG KeQueryInterruptTimePrecise(PULONGLONG QpcTimeStamp) {
    // A single reading serves both results, so the time stamp and the interrupt time describe the
    // same instant.
    ULONGLONG counter = PerformanceCounter();
    if (QpcTimeStamp) *QpcTimeStamp = counter;
    return counter - TheClock().bootCounter.load(std::memory_order_relaxed);
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) {
    // The division drops a partial tick: one second is 10000000 / 156250 = 64 ticks.
    TickCount->QuadPart = static_cast<LONGLONG>(InterruptTime() / kTimeIncrement);
}

ULONG KeQueryTimeIncrement() { return kTimeIncrement; }

// Busy-waits without giving up the thread, so long stalls cost a whole CPU.
VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
    while (std::chrono::steady_clock::now() < end) __builtin_ia32_pause();
}

VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime) {
    // The UTC offset is the one in force now, whatever date SystemTime holds. LocalTime may point
    // to the same variable as SystemTime.
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    LocalTime->QuadPart = SystemTime->QuadPart + static_cast<LONGLONG>(local.tm_gmtoff) * 10000000;
}
