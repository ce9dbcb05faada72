// MIDI bytes to event packets and back: every message kind, running status,
// system exclusive messages cut into packets, real-time bytes inside other
// messages, and what malformed input leaves.
#include "midi/midipacketizer.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using Packet = std::array<UCHAR, 4>;

// Collects what the encoder emits: Take is handed over as the callback and the Sink itself comes
// back through the context pointer. The limit counts packets stored over the Sink's whole life,
// not per call.
struct Sink {
    std::vector<Packet> packets;
    size_t room = SIZE_MAX;  // packets taken before it refuses
    static BOOLEAN Take(PVOID context, UCHAR cin, UCHAR b1, UCHAR b2, UCHAR b3) {
        Sink* sink = static_cast<Sink*>(context);
        // Refusing before the push leaves no trace of the packet here, so a later retry cannot
        // show up twice.
        if (sink->packets.size() >= sink->room) return FALSE;
        sink->packets.push_back({cin, b1, b2, b3});
        return TRUE;
    }
};

// Starts from a zeroed state, so no running status or partial message leaks between cases. The
// sink never refuses, hence every byte must be counted as taken, including bytes that yield no
// packet.
std::vector<Packet> Encode(const std::vector<UCHAR>& bytes) {
    MidiPacketizerState state = {};
    Sink sink;
    EXPECT_EQ(EncodeMidiBytes(&state, bytes.data(), static_cast<ULONG>(bytes.size()), Sink::Take, &sink), bytes.size());
    return sink.packets;
}

// Expected packets begin with the bare code index, without a cable number, and are padded with
// zeros. F0 01 02 03 F7 fills one packet with F0 01 02 (index 4); the two bytes left, 03 F7, end
// the message under index 6.
TEST(PacketizerTest, EveryMessageKindBecomesItsPackets) {
    struct Case {
        const char* name;
        std::vector<UCHAR> bytes;
        std::vector<Packet> packets;
    } cases[] = {
        {"RunningStatus", {0x90, 0x3C, 0x7F, 0x3E, 0x7F}, {{0x9, 0x90, 0x3C, 0x7F}, {0x9, 0x90, 0x3E, 0x7F}}},
        {"ProgramChange", {0xC0, 0x05}, {{0xC, 0xC0, 0x05, 0x00}}},
        {"ChannelPressureRunning", {0xD3, 0x10, 0x20}, {{0xD, 0xD3, 0x10, 0}, {0xD, 0xD3, 0x20, 0}}},
        {"PitchBend", {0xE1, 0x00, 0x40}, {{0xE, 0xE1, 0x00, 0x40}}},
        {"SysExSixBytes", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {{0x4, 0xF0, 0x7E, 0x7F}, {0x7, 0x09, 0x01, 0xF7}}},
        {"SysExFiveBytes", {0xF0, 0x01, 0x02, 0x03, 0xF7}, {{0x4, 0xF0, 0x01, 0x02}, {0x6, 0x03, 0xF7, 0}}},
        {"SysExEmpty", {0xF0, 0xF7}, {{0x6, 0xF0, 0xF7, 0}}},
        {"SysExThreeBytes", {0xF0, 0x01, 0xF7}, {{0x7, 0xF0, 0x01, 0xF7}}},
        {"SysExEndOnItsOwn",
         {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7},
         {{0x4, 0xF0, 0x01, 0x02}, {0x4, 0x03, 0x04, 0x05}, {0x5, 0xF7, 0, 0}}},
        {"RealTimeInsideANote", {0x90, 0xF8, 0x3C, 0x7F}, {{0xF, 0xF8, 0, 0}, {0x9, 0x90, 0x3C, 0x7F}}},
        {"RealTimeInsideSysEx",
         {0xF0, 0x01, 0xFE, 0x02, 0xF7},
         {{0xF, 0xFE, 0, 0}, {0x4, 0xF0, 0x01, 0x02}, {0x5, 0xF7, 0, 0}}},
        {"SysExClosedByAStatus", {0xF0, 0x01, 0x90, 0x3C, 0x40}, {{0x7, 0xF0, 0x01, 0xF7}, {0x9, 0x90, 0x3C, 0x40}}},
        {"SystemCommon",
         {0xF1, 0x23, 0xF2, 0x10, 0x20, 0xF3, 0x05, 0xF6},
         {{0x2, 0xF1, 0x23, 0}, {0x3, 0xF2, 0x10, 0x20}, {0x2, 0xF3, 0x05, 0}, {0x5, 0xF6, 0, 0}}},
        {"StrayDataByte", {0x3C}, {}},
        {"UnfinishedNoteDropped", {0x90, 0x3C, 0x80, 0x3C, 0x00}, {{0x8, 0x80, 0x3C, 0x00}}},
        {"UndefinedStatusBytes", {0xF4, 0x01, 0xF5, 0xF7, 0x02}, {}},
        {"NoRunningStatusAfterSysEx",
         {0x90, 0x3C, 0x7F, 0xF0, 0xF7, 0x3E, 0x7F},
         {{0x9, 0x90, 0x3C, 0x7F}, {0x6, 0xF0, 0xF7, 0}}},
        {"NoRunningStatusAfterSystemCommon", {0xF1, 0x23, 0x24}, {{0x2, 0xF1, 0x23, 0}}},
        {"RealTimeKeepsRunningStatus",
         {0x90, 0x3C, 0x7F, 0xF8, 0x3E, 0x7F},
         {{0x9, 0x90, 0x3C, 0x7F}, {0xF, 0xF8, 0, 0}, {0x9, 0x90, 0x3E, 0x7F}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Encode(c.bytes), c.packets) << c.name;
}

// A message cut anywhere between calls gives the same packets.
TEST(PacketizerTest, ABytestreamCutAnywhereGivesTheSamePackets) {
    std::vector<UCHAR> bytes = {0x90, 0x3C, 0x7F, 0x3E, 0xF8, 0x7F, 0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7, 0xC2, 0x11};
    std::vector<Packet> whole = Encode(bytes);
    // Both ends are included, so one of the two calls gets zero bytes at cut 0 and at the full
    // length, and that must change nothing.
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        MidiPacketizerState state = {};
        Sink sink;
        // Both calls share one state, which has to carry the unfinished message and the running
        // status across the cut.
        EncodeMidiBytes(&state, bytes.data(), static_cast<ULONG>(cut), Sink::Take, &sink);
        EncodeMidiBytes(&state, bytes.data() + cut, static_cast<ULONG>(bytes.size() - cut), Sink::Take, &sink);
        EXPECT_EQ(sink.packets, whole) << "cut at " << cut;
    }
}

// A refused packet ends the call with the bytes that made it counted and
// stays with the encoder, ahead of anything later.
TEST(PacketizerTest, ARefusedPacketIsHeldAndGoesFirst) {
    MidiPacketizerState state = {};
    Sink sink;
    sink.room = 0;
    const UCHAR note[] = {0x90, 0x3C, 0x7F};
    // All three bytes count although the sink took nothing: the finished packet now lives in the
    // state, and offering the bytes again would duplicate the note.
    EXPECT_EQ(EncodeMidiBytes(&state, note, 3, Sink::Take, &sink), 3u);
    EXPECT_TRUE(MidiPacketizerHolds(&state));
    const UCHAR next[] = {0x80, 0x3C, 0x00, 0xFA};
    // The held packet is offered first and refused again, so no new byte is consumed and the
    // caller keeps all four.
    EXPECT_EQ(EncodeMidiBytes(&state, next, 4, Sink::Take, &sink), 0u);
    sink.room = SIZE_MAX;
    // With room again, one call delivers three packets: the held note, then the two made from
    // these four bytes.
    EXPECT_EQ(EncodeMidiBytes(&state, next, 4, Sink::Take, &sink), 4u);
    EXPECT_EQ(sink.packets, (std::vector<Packet>{{0x9, 0x90, 0x3C, 0x7F}, {0x8, 0x80, 0x3C, 0x00}, {0xF, 0xFA, 0, 0}}));
    EXPECT_FALSE(MidiPacketizerHolds(&state));
}

// Any byte sequence is taken whole and gives only well-formed packets.
TEST(PacketizerTest, AnyByteSequenceGivesWellFormedPackets) {
    // A fixed seed makes a failure repeatable; the unsigned arithmetic wraps by definition.
    uint32_t seed = 12345;
    std::vector<UCHAR> bytes(20000);
    for (UCHAR& b : bytes) {
        seed = seed * 1664525 + 1013904223;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        b = static_cast<UCHAR>(seed >> 24);
    }
    for (const Packet& p : Encode(bytes)) {
        const UCHAR count = MidiCodeIndexLength[p[0]];
        ASSERT_GT(count, 0u);
        // With a count of 2 only p[3] is checked, with a count of 1 both p[2] and p[3].
        for (UCHAR i = count; i < 3; ++i) {
            EXPECT_EQ(p[1 + i], 0) << "unused bytes are zero";
        }
        // Pieces of a system exclusive message are exempt, since a continuation may start with a
        // data byte, as 09 01 F7 does under index 7.
        if (p[0] != 0x4 && p[0] != 0x6 && p[0] != 0x7 && p[0] != 0x5) {
            EXPECT_GE(p[1], 0x80) << "starts with a status";
        }
    }
}

TEST(PacketizerTest, PacketsDecodeByTheirCodeIndexWhileThreeBytesAreFree) {
    const UCHAR packets[] = {0x09, 0x90, 0x3C, 0x7F, 0x0F, 0xFE, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x06, 0x03, 0xF7, 0};
    struct Case {
        // Size of the output buffer in bytes, whereas the used count below is in packets.
        ULONG length;
        std::vector<UCHAR> bytes;
        ULONG used;
    } cases[] = {
        {2, {}, 0},
        {3, {0x90, 0x3C, 0x7F}, 1},
        {6, {0x90, 0x3C, 0x7F, 0xFE}, 2},
        {16, {0x90, 0x3C, 0x7F, 0xFE, 0x03, 0xF7}, 4},  // code index 0 carries nothing
    };
    // At length 6 the note and FE fill 4 bytes; the 2 left are fewer than three, so decoding stops
    // before the third packet, even though that one carries nothing.
    for (const Case& c : cases) {
        std::vector<UCHAR> buffer(c.length);
        // A value no case expects, so a decoder that leaves the count unset fails even where 0 is
        // due.
        ULONG used = 99;
        ULONG written = DecodeMidiPackets(packets, 4, buffer.data(), c.length, &used);
        buffer.resize(written);
        EXPECT_EQ(buffer, c.bytes) << c.length;
        EXPECT_EQ(used, c.used) << c.length;
    }
}

}  // namespace
