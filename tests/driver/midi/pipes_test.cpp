// The USB-MIDI pipes under the miniport: OUT transfers of whole packets up
// to the endpoint's size, drained one after the other; the IN read loop and
// how it ends; stop and close wait for the transfer in flight.
#include "midimachine.h"

#include <future>
#include <map>

namespace {

using namespace miditest;
using namespace std::chrono_literals;

constexpr ULONG kRenderPin0 = 0;  // 2 render and 2 capture jacks: render pins 0-1, capture 4-5
constexpr ULONG kCapturePin0 = 4;

std::vector<ULONG> OutLengths(qtr5sim::Qtr5Unit& unit) {
    std::vector<ULONG> lengths;
    for (const auto& transfer : unit.MidiOutTransfers()) lengths.push_back(static_cast<ULONG>(transfer.bytes.size()));
    return lengths;
}

size_t OutBytes(qtr5sim::Qtr5Unit& unit) {
    size_t bytes = 0;
    for (ULONG length : OutLengths(unit)) bytes += length;
    return bytes;
}

std::vector<UCHAR> Notes(ULONG count) {
    std::vector<UCHAR> bytes;
    for (ULONG n = 0; n < count; ++n) bytes.insert(bytes.end(), {0x90, static_cast<UCHAR>(n & 0x7F), 0x40});
    return bytes;
}

TEST(MidiPipesTest, OutTransfersCarryWholePacketsUpToTheEndpointSize) {
    struct Case {
        int packetSize;
        std::vector<ULONG> lengths;
    } cases[] = {{64, {64, 16}}, {512, {80}}};
    for (const Case& c : cases) {
        UnitConfig config;
        config.speed = Speed::High;
        config.midiMaxPacketSize = c.packetSize;
        MidiUnit unit(config);
        OwnMiniport miniport(unit.Adapter());
        StreamPtr stream(miniport.NewStream(kRenderPin0, FALSE));
        ASSERT_EQ(StepStream(stream.get(), KSSTATE_RUN), STATUS_SUCCESS);
        std::vector<UCHAR> bytes = Notes(20);
        ULONG written = 0;
        EXPECT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), STATUS_SUCCESS);
        EXPECT_EQ(written, bytes.size());
        ASSERT_TRUE(WaitUntil([&] { return OutBytes(unit.Unit()) == 80; }));
        ASSERT_TRUE(WaitUntil([&] { return MidiPeer(miniport.Get()).Idle(FALSE); }));
        EXPECT_EQ(OutLengths(unit.Unit()), c.lengths) << c.packetSize;
    }
}

// An idle running pipe sends a packet at once; one queued while a transfer
// is in flight goes with the next transfer.
TEST(MidiPipesTest, APacketQueuedDuringATransferGoesWithTheNext) {
    MidiUnit unit;
    OwnMiniport miniport(unit.Adapter());
    StreamPtr stream(miniport.NewStream(kRenderPin0, FALSE));
    ASSERT_EQ(StepStream(stream.get(), KSSTATE_RUN), STATUS_SUCCESS);
    unit.Unit().HoldMidiCompletions(true);
    const UCHAR note[] = {0x90, 0x3C, 0x7F};
    ULONG written = 0;
    stream->Write(const_cast<UCHAR*>(note), 3, &written);
    ASSERT_TRUE(WaitUntil([&] { return OutBytes(unit.Unit()) == 4; }));
    EXPECT_FALSE(MidiPeer(miniport.Get()).Idle(FALSE));
    const UCHAR more[] = {0x80, 0x3C, 0x00, 0x90, 0x3E, 0x7F};
    stream->Write(const_cast<UCHAR*>(more), 6, &written);
    EXPECT_EQ(MidiPeer(miniport.Get()).RenderPacketsQueued(), 2u);
    unit.Unit().HoldMidiCompletions(false);
    ASSERT_TRUE(WaitUntil([&] { return OutBytes(unit.Unit()) == 12; }));
    EXPECT_EQ(OutLengths(unit.Unit()), (std::vector<ULONG>{4, 8}));
}

TEST(MidiPipesTest, AFailedReadEndsTheLoopIdle) {
    MidiUnit unit;
    OwnMiniport miniport(unit.Adapter());
    StreamPtr stream(miniport.NewStream(kCapturePin0, TRUE));
    ASSERT_EQ(StepStream(stream.get(), KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_FALSE(MidiPeer(miniport.Get()).Idle(TRUE));
    unit.Unit().SetMidiSuspended(true);
    ASSERT_TRUE(WaitUntil([&] { return MidiPeer(miniport.Get()).Idle(TRUE) != FALSE; }));
    EXPECT_TRUE(MidiPeer(miniport.Get()).Running(TRUE));  // running but idle until D0 or a new start
    ASSERT_EQ(StepStream(stream.get(), KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_FALSE(MidiPeer(miniport.Get()).Open(TRUE));
}

// A transfer that its abort does not end at once (the host controller gives
// it back late) keeps stop and close waiting, however long it takes: the
// buffer goes only after the transfer completed.
TEST(MidiPipesTest, StopAndCloseWaitForTheTransferInFlight) {
    for (BOOLEAN capture : {TRUE, FALSE}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        MidiUnit unit;
        OwnMiniport miniport(unit.Adapter());
        simkm::usb::UrbFault linger;
        linger.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        linger.endpoint = capture ? 0x82 : 0x02;
        linger.action = simkm::usb::UrbFault::Action::PendPastAbort;
        unit.Bus().InjectFault(unit.Port(), linger);
        StreamPtr stream(miniport.NewStream(capture ? kCapturePin0 : kRenderPin0, capture));
        ASSERT_EQ(StepStream(stream.get(), KSSTATE_RUN), STATUS_SUCCESS);
        if (!capture) {
            const UCHAR note[] = {0x90, 0x3C, 0x7F};
            ULONG written = 0;
            stream->Write(const_cast<UCHAR*>(note), 3, &written);
        }
        ASSERT_FALSE(MidiPeer(miniport.Get()).Idle(capture));
        std::future<NTSTATUS> stopped =
            std::async(std::launch::async, [&] { return StepStream(stream.get(), KSSTATE_STOP); });
        // Longer than any bounded wait the stop might make.
        EXPECT_EQ(stopped.wait_for(3s), std::future_status::timeout);
        EXPECT_TRUE(MidiPeer(miniport.Get()).Open(capture));
        unit.Bus().ClearFaults(unit.Port());  // the transfer ends, cancelled
        EXPECT_EQ(stopped.get(), STATUS_SUCCESS);
        EXPECT_TRUE(MidiPeer(miniport.Get()).Idle(capture));
        EXPECT_FALSE(MidiPeer(miniport.Get()).Open(capture));
    }
}

// A note-off that the full render ring refused is counted as written and
// held; it goes out once the drain frees ring space, with no later write.
TEST(MidiPipesTest, AHeldPacketGoesOutWhenTheRingFrees) {
    MidiUnit unit;
    OwnMiniport miniport(unit.Adapter());
    StreamPtr filler(miniport.NewStream(kRenderPin0, FALSE));
    StreamPtr stream(miniport.NewStream(kRenderPin0 + 1, FALSE));
    ASSERT_EQ(StepStream(filler.get(), KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(StepStream(stream.get(), KSSTATE_RUN), STATUS_SUCCESS);
    unit.Unit().HoldMidiCompletions(true);
    std::vector<UCHAR> fill = Notes(1);
    ULONG written = 0;
    filler->Write(fill.data(), 3, &written);
    ASSERT_TRUE(WaitUntil([&] { return OutBytes(unit.Unit()) == 4; }));  // in flight, its completion held
    fill = Notes(MIDI_RENDER_RING_PACKETS + 100);
    filler->Write(fill.data(), static_cast<ULONG>(fill.size()), &written);
    EXPECT_LT(written, fill.size());  // the rest is for a later write
    ASSERT_EQ(MidiPeer(miniport.Get()).RenderPacketsQueued(), MIDI_RENDER_RING_PACKETS - 1u);
    const UCHAR noteOffs[] = {0x81, 0x3C, 0x00, 0x81, 0x3E, 0x00};
    EXPECT_EQ(stream->Write(const_cast<UCHAR*>(noteOffs), 6, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 3u);  // the first held, the second not taken
    unit.Unit().HoldMidiCompletions(false);
    const std::array<UCHAR, 4> held = {0x18, 0x81, 0x3C, 0x00};
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& packet : unit.Unit().MidiOutPackets())
            if (packet == held) return true;
        return false;
    }));
}

// Writers on every cable restart the drain at once: every packet goes out
// once, in order per cable.
TEST(MidiPipesConcurrencyTest, WritersOnEveryCableLoseAndDuplicateNothing) {
    UnitConfig config;
    config.speed = Speed::Full;
    config.midiInJacks = 16;
    config.midiOutJacks = 16;
    MidiUnit unit(config);
    OwnMiniport miniport(unit.Adapter());
    std::vector<StreamPtr> streams;
    for (ULONG cable = 0; cable < 16; ++cable) {
        streams.emplace_back(miniport.NewStream(cable, FALSE));
        ASSERT_EQ(StepStream(streams.back().get(), KSSTATE_RUN), STATUS_SUCCESS);
    }
    constexpr ULONG kMessages = 1500;
    std::vector<std::thread> writers;
    for (ULONG cable = 0; cable < 16; ++cable) {
        writers.emplace_back([&, cable] {
            for (ULONG n = 0; n < kMessages; ++n) {
                const UCHAR message[] = {0x90, static_cast<UCHAR>(n >> 7), static_cast<UCHAR>(n & 0x7F)};
                ULONG done = 0;
                while (done < 3) {  // as the port offers again what the full ring did not take
                    ULONG written = 0;
                    streams[cable]->Write(const_cast<UCHAR*>(message + done), 3 - done, &written);
                    done += written;
                    if (written == 0) std::this_thread::yield();
                }
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // Counted, not copied: a poll that copied every packet under the unit's lock
    // would hold off the bus that sends them.
    ASSERT_TRUE(WaitUntil([&] { return unit.Unit().MidiOutPacketCount() >= 16 * kMessages; }));
    ASSERT_TRUE(WaitUntil([&] { return MidiPeer(miniport.Get()).Idle(FALSE) != FALSE; }));
    std::map<UCHAR, ULONG> next;
    for (const auto& packet : unit.Unit().MidiOutPackets()) {
        const UCHAR cable = packet[0] >> 4;
        const ULONG n = ULONG{packet[2]} << 7 | packet[3];
        ASSERT_EQ(n, next[cable]) << "cable " << int(cable);
        next[cable] = n + 1;
    }
    for (ULONG cable = 0; cable < 16; ++cable) EXPECT_EQ(next[static_cast<UCHAR>(cable)], kMessages);
}

// A write racing the stream's pause and stop never sets the stopped pipe
// running again, and a closed pipe's buffer is never drained into.
TEST(MidiPipesConcurrencyTest, WritesRacingPauseAndStopLeaveThePipeStopped) {
    MidiUnit unit;
    OwnMiniport miniport(unit.Adapter());
    StreamPtr writer(miniport.NewStream(kRenderPin0, FALSE));
    StreamPtr cycled(miniport.NewStream(kRenderPin0 + 1, FALSE));
    ASSERT_EQ(StepStream(writer.get(), KSSTATE_ACQUIRE), STATUS_SUCCESS);
    std::atomic<bool> done{false};
    std::thread writing([&] {
        const UCHAR note[] = {0x90, 0x3C, 0x7F};
        while (!done) {
            ULONG written = 0;
            writer->Write(const_cast<UCHAR*>(note), 3, &written);
            if (written == 0) miniport->ResetRenderRing();  // keep the ring from filling
        }
    });
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(StepStream(cycled.get(), KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(StepStream(cycled.get(), round % 2 ? KSSTATE_PAUSE : KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_FALSE(MidiPeer(miniport.Get()).Running(FALSE)) << round;
        EXPECT_TRUE(MidiPeer(miniport.Get()).Idle(FALSE)) << round;
    }
    done = true;
    writing.join();
}

}  // namespace
