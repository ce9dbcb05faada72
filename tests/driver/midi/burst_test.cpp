// The capture path at the IN endpoint's full rate for ten seconds of the
// unit's time: long, so not run under ThreadSanitizer.
#include "clientunit.h"

#include <cstdio>
#include <thread>

namespace {

using namespace miditest;

struct BurstRun {
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t gaps = 0;  // packets missing or out of order, per cable's numbering
    ULONG dropped = 0;  // packets the capture rings dropped: the machine fell behind
};

BurstRun Burst(double timeScale) {
    simkm::usb::PortOptions options;
    options.timeScale = timeScale;
    ClientUnit client(adaptertest::AtSpeed(Speed::Full), options);
    const uint64_t packets = static_cast<uint64_t>(19.0 * 64 * 1000 * 10 / 4);
    CMiniportMidi* miniport = client.unit.Adapter()->GetMidiMiniport();
    client.Input(0);
    client.Input(1);
    client.unit.Unit().StartMidiTestSource(2, packets);
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> gaps{0};
    auto finished = [&] { return received + MidiPeer(miniport).DroppedCapturePackets() >= packets; };
    std::vector<std::thread> readers;
    for (unsigned cable = 0; cable < 2; ++cable) {
        readers.emplace_back([&, cable] {
            MidiMessageAssembler assembler;
            midiclient::MidiEvent event;
            int64_t next = 0;
            const auto deadline = std::chrono::steady_clock::now() + 10min;
            while (!finished() && std::chrono::steady_clock::now() < deadline) {
                if (!client.inputs[cable]->Receive(&event, 100ms)) continue;
                for (const auto& message : assembler.Add(event.bytes)) {
                    const int64_t sequence = qtr5sim::MidiTestSequence(message.data());
                    if (sequence != next) gaps++;
                    next = (sequence + 1) & ((1 << 18) - 1);
                    received++;
                }
            }
        });
    }
    for (auto& reader : readers) reader.join();
    BurstRun run;
    run.sent = client.unit.Unit().MidiTestPacketsSent();
    run.received = received;
    run.gaps = gaps;
    run.dropped = MidiPeer(miniport).DroppedCapturePackets();
    EXPECT_EQ(run.sent, packets);
    return run;
}

// The unit sends numbered packets on two cables at the IN endpoint's full
// rate for ten seconds of its time while the client keeps reading: nothing
// is lost or duplicated. A run in which the machine fell behind the unit's
// clock (the capture rings dropped their oldest) runs again at half the rate.
TEST(MidiBurstTest, TenSecondsAtTheFullRateLoseNothing) {
    double timeScale = SlowerUnit().timeScale;
    BurstRun run = Burst(timeScale);
    if (run.dropped != 0) {
        std::printf("the machine fell behind the unit's clock at scale %g: run again\n", timeScale);
        run = Burst(timeScale / 2);
    }
    EXPECT_EQ(run.dropped, 0u);
    EXPECT_EQ(run.gaps, 0u);
    EXPECT_EQ(run.received, run.sent);
}

}  // namespace
