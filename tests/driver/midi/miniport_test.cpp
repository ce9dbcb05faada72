// The MIDI miniport on a unit's MIDI function: its filter of jack pins, the
// streams' cable slots, the capture routing, the render ring, and how the
// cable states open, start, stop and close the pipes.
#include "midimachine.h"

#include <ksmedia.h>

namespace {

using namespace miditest;

UnitConfig Jacks(UCHAR in, UCHAR out, UnitConfig config = {}) {
    config.midiInJacks = in;
    config.midiOutJacks = out;
    return config;
}

GUID JackName(UCHAR last) { return {0xFF891812, 0x11CC, 0x4E5D, {0xA6, 0xBB, 0xA7, 0x98, 0xDE, 0xB1, 0x35, last}}; }

TEST(MidiMiniportTest, TheFilterMirrorsTheEmbeddedJacks) {
    MidiUnit unit(Jacks(2, 1));
    OwnMiniport miniport(unit.Adapter());
    ASSERT_EQ(miniport.initStatus, STATUS_SUCCESS);
    EXPECT_FALSE(miniport.groupWritten);  // each stream hands out the service group
    PPCFILTER_DESCRIPTOR d = nullptr;
    ASSERT_EQ(miniport->GetDescription(&d), STATUS_SUCCESS);
    ASSERT_EQ(d->PinCount, 6u);
    EXPECT_EQ(d->PinSize, sizeof(PCPIN_DESCRIPTOR));
    EXPECT_EQ(d->NodeCount, 6u);
    EXPECT_EQ(d->ConnectionCount, 9u);
    struct Pin {
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        int name;  // last byte of the name GUID, -1: none
    } pins[] = {
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, -1},      {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, -1},
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE, 0x00},  {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, -1},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE, 0x10}, {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE, 0x11}};
    for (ULONG i = 0; i < 6; ++i) {
        const KSPIN_DESCRIPTOR& pin = d->Pins[i].KsPinDescriptor;
        EXPECT_EQ(pin.DataFlow, pins[i].flow) << i;
        EXPECT_EQ(pin.Communication, pins[i].communication) << i;
        ASSERT_EQ(pin.DataRangesCount, 1u);
        const bool sink = pins[i].communication == KSPIN_COMMUNICATION_SINK;
        EXPECT_EQ(d->Pins[i].MaxFilterInstanceCount, sink ? 1u : 0u);
        EXPECT_EQ(pin.DataRanges[0]->FormatSize, sink ? 96u : 64u);
        EXPECT_TRUE(IsEqualGUID(pin.DataRanges[0]->SubFormat,
                                sink ? KSDATAFORMAT_SUBTYPE_MIDI : KSDATAFORMAT_SUBTYPE_MIDI_BUS));
        EXPECT_TRUE(IsEqualGUID(*pin.Category, sink ? KSNODETYPE_SYNTHESIZER : KSCATEGORY_AUDIO));
        if (pins[i].name < 0) {
            EXPECT_EQ(pin.Name, nullptr);
        } else {
            EXPECT_TRUE(IsEqualGUID(*pin.Name, JackName(static_cast<UCHAR>(pins[i].name)))) << i;
        }
        EXPECT_TRUE(IsEqualGUID(*d->Nodes[i].Type, KSNODETYPE_MIDI_JACK));
    }
    // Filter pin -> node input; node output -> next node or filter pin.
    const PCCONNECTION_DESCRIPTOR connections[] = {{PCFILTER_NODE, 0, 0, 1}, {PCFILTER_NODE, 1, 1, 1},
                                                   {PCFILTER_NODE, 2, 2, 1}, {2, 0, 3, 1},
                                                   {3, 0, PCFILTER_NODE, 3}, {0, 0, 4, 1},
                                                   {4, 0, PCFILTER_NODE, 4}, {1, 0, 5, 1},
                                                   {5, 0, PCFILTER_NODE, 5}};
    for (ULONG i = 0; i < 9; ++i) {
        EXPECT_EQ(d->Connections[i].FromNode, connections[i].FromNode) << i;
        EXPECT_EQ(d->Connections[i].FromNodePin, connections[i].FromNodePin) << i;
        EXPECT_EQ(d->Connections[i].ToNode, connections[i].ToNode) << i;
        EXPECT_EQ(d->Connections[i].ToNodePin, connections[i].ToNodePin) << i;
    }
    EXPECT_EQ(miniport->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, nullptr), STATUS_NOT_IMPLEMENTED);
    PVOID other = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(miniport->QueryInterface(IID_IPowerNotify, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
}

TEST(MidiMiniportTest, StreamsOpenOnStreamingPinsOnlyOnePerCable) {
    MidiUnit unit(Jacks(2, 1));
    OwnMiniport miniport(unit.Adapter());
    struct Case {
        ULONG pin;
        BOOLEAN capture;
        NTSTATUS status;
        UCHAR cable;
    } cases[] = {
        {1, FALSE, STATUS_SUCCESS, 1},           {3, TRUE, STATUS_SUCCESS, 0},
        {2, FALSE, STATUS_INVALID_PARAMETER, 0},  // a bridge pin
        {0, TRUE, STATUS_INVALID_PARAMETER, 0},   // a render pin asked for capture
        {6, FALSE, STATUS_INVALID_PARAMETER, 0},  // beyond the pins
    };
    std::vector<CMiniportMidiStream*> streams;
    for (const Case& c : cases) {
        NTSTATUS status = STATUS_PENDING;
        CMiniportMidiStream* stream = miniport.NewStream(c.pin, c.capture, &status);
        EXPECT_EQ(status, c.status) << c.pin;
        if (stream == nullptr) continue;
        EXPECT_EQ(stream->GetCable(), c.cable);
        streams.push_back(stream);
    }
    NTSTATUS status = STATUS_PENDING;
    EXPECT_EQ(miniport.NewStream(1, FALSE, &status), nullptr);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);  // the cable has its stream
    // The refused stream detached nothing: the first still holds the slot.
    EXPECT_EQ(miniport->DetachRenderStream(1, nullptr), STATUS_NOT_FOUND);
    for (CMiniportMidiStream* stream : streams) stream->Release();
    // Released streams leave their cables free.
    CMiniportMidiStream* again = miniport.NewStream(1, FALSE, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (again) again->Release();
}

TEST(MidiMiniportTest, ThePipeRunsWhileAnyCableRuns) {
    MidiUnit unit;
    OwnMiniport miniport(unit.Adapter());
    CMiniportMidiStream* first = miniport.NewStream(4, TRUE);  // capture cable 0 of 2 + 2 jacks
    CMiniportMidiStream* second = miniport.NewStream(5, TRUE);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    CMiniportMidiTestPeer peer = MidiPeer(miniport.Get());
    ASSERT_EQ(StepStream(first, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_TRUE(peer.Open(TRUE));
    ASSERT_EQ(StepStream(first, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(StepStream(second, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_TRUE(peer.Running(TRUE));
    ASSERT_EQ(StepStream(first, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_TRUE(peer.Running(TRUE));
    ASSERT_EQ(StepStream(second, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_FALSE(peer.Running(TRUE));
    EXPECT_TRUE(peer.Idle(TRUE));  // the read in flight ended with the stop
    ASSERT_EQ(StepStream(first, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_TRUE(peer.Open(TRUE));
    ASSERT_EQ(StepStream(second, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_FALSE(peer.Open(TRUE));
    EXPECT_EQ(first->SetState(KSSTATE_RUN), STATUS_INVALID_PARAMETER);  // STOP to RUN is no step
    EXPECT_EQ(first->SetState(KSSTATE_STOP), STATUS_INVALID_PARAMETER);
    first->Release();
    second->Release();
}

// Routing goes by the cable nibble to running streams only; whole packets
// only; a stream that is not read keeps the newest 1023.
TEST(MidiMiniportTest, CapturePacketsGoToTheirCablesRunningStream) {
    MidiUnit unit;
    OwnMiniport miniport(unit.Adapter());
    CMiniportMidiStream* cable0 = miniport.NewStream(4, TRUE);
    CMiniportMidiStream* cable1 = miniport.NewStream(5, TRUE);
    ASSERT_EQ(StepStream(cable0, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(StepStream(cable1, KSSTATE_PAUSE), STATUS_SUCCESS);
    const UCHAR packets[] = {0x09, 0x90, 0x3C, 0x7F, 0x19, 0x91, 0x3C, 0x7F, 0x29, 0x92, 0x3C, 0x7F, 0x08, 0x80};
    miniport->RouteCapturePackets(packets, 10);  // the 2 bytes after the second packet are no packet
    UCHAR bytes[16];
    ULONG read = 0;
    EXPECT_EQ(cable0->Read(bytes, sizeof(bytes), &read), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + read), (std::vector<UCHAR>{0x90, 0x3C, 0x7F}));
    EXPECT_EQ(cable1->Read(bytes, sizeof(bytes), &read), STATUS_SUCCESS);
    EXPECT_EQ(read, 0u);  // paused: not routed

    for (ULONG n = 0; n < MIDI_CAPTURE_RING_PACKETS; ++n) {
        const UCHAR packet[] = {0x0B, 0xB0, static_cast<UCHAR>(n >> 7 & 0x7F), static_cast<UCHAR>(n & 0x7F)};
        miniport->RouteCapturePackets(packet, 4);
    }
    std::vector<UCHAR> all(4 * MIDI_CAPTURE_RING_PACKETS);
    EXPECT_EQ(cable0->Read(all.data(), static_cast<ULONG>(all.size()), &read), STATUS_SUCCESS);
    ASSERT_EQ(read, 3u * (MIDI_CAPTURE_RING_PACKETS - 1));
    EXPECT_EQ(all[2], 1u);  // the first left is packet 1
    cable0->Release();
    cable1->Release();
}

TEST(MidiMiniportTest, TheRenderRingHoldsAtMost16383Packets) {
    MidiUnit unit;
    OwnMiniport miniport(unit.Adapter());
    for (ULONG n = 0; n < MIDI_RENDER_RING_PACKETS - 1; ++n)
        ASSERT_TRUE(miniport->QueueRenderPacket(n % 16, 0x9, 0x90, 0x3C, 0x7F)) << n;
    EXPECT_FALSE(miniport->QueueRenderPacket(0, 0x9, 0x90, 0x3C, 0x7F));
    UCHAR buffer[64];
    EXPECT_EQ(miniport->ReadRenderPackets(buffer, 3), 0u);
    EXPECT_EQ(miniport->ReadRenderPackets(buffer, 10), 8u);
    EXPECT_EQ(buffer[4], 0x19);  // cable 1, code index 9
    EXPECT_TRUE(miniport->QueueRenderPacket(0, 0x9, 0x90, 0x3C, 0x7F));
    miniport->ResetRenderRing();
    EXPECT_EQ(MidiPeer(miniport.Get()).RenderPacketsQueued(), 0u);
}

// Each step of the initialisation that fails leaves the adapter without
// the miniport and gives back what it had taken.
TEST(MidiMiniportTest, AFailedInitialisationLeavesNothingBehind) {
    MidiUnit unit;
    for (const char* tag : {"PcSg", "MSUA"}) {
        const size_t before = simkm::pool::OutstandingAllocations(tag);
        simkm::pool::FailAllocation(tag, 1);
        {
            OwnMiniport miniport(unit.Adapter());
            EXPECT_EQ(miniport.initStatus, STATUS_INSUFFICIENT_RESOURCES) << tag;
            EXPECT_NE(unit.Adapter()->GetMidiMiniport(), miniport.Get()) << tag;
            EXPECT_EQ(miniport.port.references, 1u) << tag;
        }
        EXPECT_EQ(simkm::pool::OutstandingAllocations(tag), before) << tag;
        simkm::pool::ClearFaults();
    }
}

// A start that failed leaves the cable paused and the pipe stopped, so that
// a retried RUN starts the read loop instead of answering success with no
// read in flight.
TEST(MidiMiniportTest, ARunThatFailedIsRetriedForReal) {
    MidiUnit unit;
    OwnMiniport miniport(unit.Adapter());
    CMiniportMidiStream* stream = miniport.NewStream(4, TRUE);
    ASSERT_EQ(StepStream(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    simkm::pool::FailAllocation("USBA", 1);  // the read's URB
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_INSUFFICIENT_RESOURCES);
    simkm::pool::ClearFaults();
    EXPECT_EQ(stream->GetState(), KSSTATE_PAUSE);
    EXPECT_EQ(MidiPeer(miniport.Get()).CableState(TRUE, 0), (ULONG)MIDI_CABLE_ACQUIRED);
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_FALSE(MidiPeer(miniport.Get()).Idle(TRUE));  // a read is in flight
    unit.Unit().InjectMidiIn({0x09, 0x90, 0x3C, 0x7F});
    ASSERT_TRUE(WaitUntil([&] { return miniport.port.nullNotifies > 0; }));
    UCHAR bytes[8];
    ULONG read = 0;
    ASSERT_TRUE(WaitUntil([&] {
        stream->Read(bytes, sizeof(bytes), &read);
        return read != 0;
    }));
    EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + read), (std::vector<UCHAR>{0x90, 0x3C, 0x7F}));
    stream->Release();
}

}  // namespace
