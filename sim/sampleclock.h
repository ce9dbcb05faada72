// The unit's sample clock: frame ticks at a rate (with an optional drift in
// ppm) counted from a fixed origin on the host's monotonic clock. A change of
// rate or drift re-anchors the clock at the current tick, so counting stays
// continuous.
#pragma once

#include <simkm/machineonly.h>

#include <simkm/usbbus.h>

#include <cstdint>

namespace qtr5sim {

using simkm::usb::Clock;

class SampleClock {
public:
    bool Started() const { return started_; }
    void Start(Clock::time_point origin, ULONG rate, double ppm);
    // From `at`, which lies at tick `tick`, on at the new rate and drift.
    void Retune(Clock::time_point at, uint64_t tick, ULONG rate, double ppm);

    // Ticks that have happened after the origin up to and including t.
    uint64_t TicksBy(Clock::time_point t) const;
    // The earliest time by which `tick` has happened.
    Clock::time_point TimeOfTick(uint64_t tick) const;

    ULONG Rate() const { return rate_; }
    double Ppm() const { return ppm_; }

private:
    unsigned __int128 FramesPerSecondE9() const;

    bool started_ = false;
    Clock::time_point anchor_{};
    uint64_t anchorTick_ = 0;
    ULONG rate_ = 48000;
    double ppm_ = 0;
    int64_t ppb_ = 0;
};

}  // namespace qtr5sim
