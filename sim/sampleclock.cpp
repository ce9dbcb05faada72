/*
 * Converts between host time and frame ticks in integer arithmetic, rounding down towards ticks
 * and up towards time, so the time given for a tick always counts that tick. Both conversions
 * start from an anchor that Start places at tick 0 and Retune moves.
 */
#include "sim/sampleclock.h"

#include <algorithm>
#include <cmath>

namespace qtr5sim {
namespace {

// Nanoseconds per second times the 1e9 scale of FramesPerSecondE9.
constexpr unsigned __int128 kE18 = static_cast<unsigned __int128>(1000000000) * 1000000000;

// Drift is kept within +-10 % so the effective rate stays positive.
int64_t PartsPerBillion(double ppm) {
    return static_cast<int64_t>(std::llround(std::clamp(ppm, -100000.0, 100000.0) * 1000.0));
}

}  // namespace

void SampleClock::Start(Clock::time_point origin, ULONG rate, double ppm) {
    started_ = true;
    Retune(origin, 0, rate, ppm);
}

void SampleClock::Retune(Clock::time_point at, uint64_t tick, ULONG rate, double ppm) {
    anchor_ = at;
    anchorTick_ = tick;
    // A rate of at least 1 keeps the divisor in TimeOfTick above zero.
    rate_ = std::max<ULONG>(rate, 1);
    ppm_ = ppm;
    ppb_ = PartsPerBillion(ppm);
}

unsigned __int128 SampleClock::FramesPerSecondE9() const {
    return static_cast<unsigned __int128>(rate_) * static_cast<unsigned __int128>(1000000000 + ppb_);
}

uint64_t SampleClock::TicksBy(Clock::time_point t) const {
    if (t <= anchor_) {
        return anchorTick_;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - anchor_).count();
    unsigned __int128 frames = static_cast<unsigned __int128>(ns) * FramesPerSecondE9() / kE18;
    return anchorTick_ + static_cast<uint64_t>(frames);
}

Clock::time_point SampleClock::TimeOfTick(uint64_t tick) const {
    if (tick <= anchorTick_) {
        return anchor_;
    }
    unsigned __int128 rate = FramesPerSecondE9();
    // Adding rate - 1 rounds up: at 48000 Hz without drift, tick 1 gives 20834 ns; at 20833 ns
    // TicksBy would still count 0.
    unsigned __int128 ns = (static_cast<unsigned __int128>(tick - anchorTick_) * kE18 + rate - 1) / rate;
    return anchor_ + std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace qtr5sim
