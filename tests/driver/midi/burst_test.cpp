// The capture path at the IN endpoint's full rate for ten seconds of the
// unit's time: long, so not run under ThreadSanitizer.
#include "clientunit.h"

#include <thread>

namespace {

using namespace miditest;

// The unit sends numbered packets on two cables at the IN endpoint's full
// rate for ten seconds of its time while the client keeps reading: nothing
// is lost or duplicated.
TEST(MidiEndToEndTest, TenSecondsAtTheFullRateLoseNothing) {
    ClientUnit client(adaptertest::AtSpeed(Speed::Full), SlowerUnit());
    const uint64_t packets = static_cast<uint64_t>(19.0 * 64 * 1000 * 10 / 4);
    std::vector<int64_t> next(2, 0);
    std::vector<uint64_t> counts(2, 0);
    client.Input(0);
    client.Input(1);
    client.unit.Unit().StartMidiTestSource(2, packets);
    std::vector<std::thread> readers;
    for (unsigned cable = 0; cable < 2; ++cable) {
        readers.emplace_back([&, cable] {
            MidiMessageAssembler assembler;
            midiclient::MidiEvent event;
            while (counts[cable] < packets / 2 && client.inputs[cable]->Receive(&event, kWait)) {
                for (const auto& message : assembler.Add(event.bytes)) {
                    const int64_t sequence = qtr5sim::MidiTestSequence(message.data());
                    ASSERT_EQ(sequence, next[cable]) << "cable " << cable;
                    next[cable] = (sequence + 1) & ((1 << 18) - 1);
                    counts[cable]++;
                }
            }
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(counts[0] + counts[1], packets);
    EXPECT_EQ(client.unit.Unit().MidiTestPacketsSent(), packets);
}

}  // namespace
