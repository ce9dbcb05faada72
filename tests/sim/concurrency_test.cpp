// Tests change a unit from their own threads while the bus thread drives it.
#include "unittestkit.h"

#include <atomic>
#include <memory>
#include <thread>

namespace qtr5sim::testing {
namespace {

TEST(UnitThreads, SettersRaceTheBusThread) {
    Qtr5Unit unit;
    unit.Service(kOrigin);
    Configure(unit);
    SelectAlternate(unit, 2, 3);
    SelectAlternate(unit, 1, 3);
    constexpr int kSteps = 2000;

    // The bus thread: time advances in steps, transfers are kept in flight.
    Clock::time_point now = kOrigin;
    uint64_t midiBytes = 0;
    auto capture = std::make_unique<FakeTransfer>(0x81, 3072);
    auto playback = std::make_unique<FakeTransfer>(0x01, 3072);
    auto midi = std::make_unique<FakeTransfer>(0x82, 1024);
    unit.Submit(capture.get());
    unit.Submit(playback.get());
    unit.Submit(midi.get());
    auto step = [&] {
        now += std::chrono::microseconds(250);
        unit.Service(now);
        for (auto* transfer : {&capture, &playback}) {
            if ((*transfer)->Done()) {
                *transfer = std::make_unique<FakeTransfer>((*transfer)->Endpoint(), 3072);
                unit.Submit(transfer->get());
            }
        }
        if (midi->Done()) {
            midiBytes += midi->actual;
            midi = std::make_unique<FakeTransfer>(0x82, 1024);
            unit.Submit(midi.get());
        }
        Get(unit, EntityRequest(true, 0x01, 2, 0, 37, 1));
    };
    std::thread bus([&] {
        for (int i = 0; i < kSteps; ++i) {
            step();
        }
    });
    for (int i = 0; i < kSteps; ++i) {
        unit.SetClockValid(37, i % 2 == 0);
        unit.InjectMidiIn({0x09, 0x90, static_cast<UCHAR>(i & 0x7F), 0x7F});
        unit.SetDriftPpm(i % 3);
        unit.SetCaptureSource(i % 2 ? CaptureSource::TestSignal : CaptureSource::Loopback);
        (void)unit.Counters();
        (void)unit.RequestLog().size();
    }
    bus.join();

    // Whatever was injected reaches the host once the bus runs on.
    for (int i = 0; i < 10 * kSteps && midiBytes < 4u * kSteps; ++i) {
        step();
    }
    EXPECT_EQ(midiBytes, 4u * kSteps);
    EXPECT_GT(unit.Counters().framesCaptured, 0u);
}

}  // namespace
}  // namespace qtr5sim::testing
