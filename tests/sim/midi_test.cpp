// The MIDI function's bulk endpoints: what OUT records, when IN completes,
// loopback, and how aborts and stalls end waiting transfers.
#include "unittestkit.h"

namespace qtr5sim::testing {
namespace {

// Drives the simulated unit's two MIDI bulk endpoints with fake transfers and checks status, byte
// count and data. The fixture services the unit once and configures it before each test. OUT data
// is read back from the unit's record, while IN data comes from injection or loopback and is
// handed out by Submit, Service or a looped OUT transfer.
constexpr UCHAR kMidiOut = 0x02;
// Bit 7 of an endpoint address marks IN, so 0x82 and 0x02 are the two directions of endpoint 2.
constexpr UCHAR kMidiIn = 0x82;

class Midi : public ::testing::Test {
protected:
    void SetUp() override {
        unit.Service(kOrigin);
        Configure(unit);
    }
    // Must stay declared before unit, whose initialiser reads it.
    UnitConfig config;
    Qtr5Unit unit{config};
};

TEST_F(Midi, OutRecordsPacketsAndFlagsOddLengths) {
    FakeTransfer whole(kMidiOut, {0x09, 0x90, 0x3C, 0x7F, 0x19, 0x80, 0x3C, 0x00});
    FakeTransfer odd(kMidiOut, {0x09, 0x90, 0x40, 0x7F, 0x0F, 0xF8});
    unit.Submit(&whole);
    unit.Submit(&odd);
    EXPECT_FALSE(whole.Done());  // on the bus for their time first
    unit.Service(kOrigin + 1ms);
    EXPECT_EQ(whole.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(whole.actual, 8u);
    EXPECT_EQ(odd.actual, 6u);

    std::vector<MidiOutTransfer> transfers = unit.MidiOutTransfers();
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].bytes, whole.buffer);
    EXPECT_FALSE(transfers[0].oddLength);
    EXPECT_EQ(transfers[1].bytes, odd.buffer);
    EXPECT_TRUE(transfers[1].oddLength);
    std::vector<std::array<UCHAR, 4>> packets = unit.MidiOutPackets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[1], (std::array<UCHAR, 4>{0x19, 0x80, 0x3C, 0x00}));
    EXPECT_EQ(packets[2], (std::array<UCHAR, 4>{0x09, 0x90, 0x40, 0x7F}));
    unit.ClearMidiOut();
    EXPECT_TRUE(unit.MidiOutTransfers().empty());
}

TEST_F(Midi, InWaitsForInjectedData) {
    FakeTransfer first(kMidiIn, 64);
    unit.Submit(&first);
    EXPECT_EQ(unit.Service(kOrigin + 10ms), kOrigin + 11ms);  // polls while a read waits
    EXPECT_FALSE(first.Done());

    std::vector<UCHAR> ten{0x09, 0x90, 0x3C, 0x7F, 0x1F, 0xF8, 0x00, 0x00, 0x2A, 0x2B};
    unit.InjectMidiIn(ten);
    unit.InjectMidiIn({0x08, 0x80, 0x3C, 0x00});
    EXPECT_FALSE(first.Done());  // delivered on the bus's next call
    unit.Service(kOrigin + 11ms);
    ASSERT_TRUE(first.Done());
    EXPECT_EQ(first.status, USBD_STATUS_SUCCESS);
    // Fourteen bytes were queued and the buffer holds 64, yet only the first injection's ten
    // arrive.
    ASSERT_EQ(first.actual, 10u);  // each injection goes out on its own
    EXPECT_TRUE(std::equal(ten.begin(), ten.end(), first.buffer.begin()));

    FakeTransfer second(kMidiIn, 2);  // shorter than the data: split
    unit.Submit(&second);
    EXPECT_EQ(second.actual, 2u);
    EXPECT_EQ(second.buffer, (std::vector<UCHAR>{0x08, 0x80}));
    FakeTransfer strict(kMidiIn, 64, false);
    unit.Submit(&strict);
    // The earlier read took two of the four bytes, so two remain. With short transfers disallowed,
    // they are still delivered but the status is an error.
    EXPECT_EQ(strict.actual, 2u);
    EXPECT_EQ(strict.status, USBD_STATUS_ERROR_SHORT_TRANSFER);
}

TEST_F(Midi, LoopbackReturnsOutData) {
    unit.SetMidiLoopback(true);
    FakeTransfer in(kMidiIn, 512);
    unit.Submit(&in);
    FakeTransfer out(kMidiOut, {0x0B, 0xB0, 0x07, 0x64});
    unit.Submit(&out);
    unit.Service(kOrigin + 1ms);
    ASSERT_TRUE(in.Done());
    EXPECT_EQ(in.actual, 4u);
    EXPECT_EQ(std::vector<UCHAR>(in.buffer.begin(), in.buffer.begin() + 4), out.buffer);
}

TEST_F(Midi, AbortStallAndCancelEndWaitingReads) {
    FakeTransfer aborted(kMidiIn, 64);
    FakeTransfer cancelled(kMidiIn, 64);
    unit.Submit(&aborted);
    unit.Submit(&cancelled);
    EXPECT_TRUE(unit.Cancel(&cancelled));
    unit.Abort(kMidiIn);
    EXPECT_EQ(aborted.status, USBD_STATUS_CANCELED);
    // Cancel takes the transfer away from the unit without completing it, so the later abort ends
    // only the other read.
    EXPECT_FALSE(cancelled.Done());

    FakeTransfer stalled(kMidiIn, 64);
    unit.Submit(&stalled);
    unit.StallEndpoint(kMidiIn);
    unit.InjectMidiIn({0x09, 0x90, 0x3C, 0x7F});
    unit.Service(kOrigin + 1ms);
    EXPECT_EQ(stalled.status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(stalled.actual, 0u);
    // This is the standard CLEAR_FEATURE request for ENDPOINT_HALT, which lifts the stall before
    // the next read.
    ASSERT_EQ(Put(unit, Packet(0x02, 0x01, 0, kMidiIn, 0)).status, USBD_STATUS_SUCCESS);
    FakeTransfer after(kMidiIn, 64);
    unit.Submit(&after);
    EXPECT_EQ(after.actual, 4u);  // the data injected meanwhile is kept
}

// Uses no fixture, because its SetUp would configure the unit.
TEST(MidiUnconfigured, EndpointsAnswerOnlyOnceConfigured) {
    Qtr5Unit unit;
    FakeTransfer out(kMidiOut, 4);
    unit.Submit(&out);
    EXPECT_EQ(out.status, USBD_STATUS_DEV_NOT_RESPONDING);
}

}  // namespace
}  // namespace qtr5sim::testing
