// The MIDI function's bulk endpoints. OUT takes the bus time of its bytes at
// the endpoint's speed before it completes, and records what the host sent
// (4-byte event packets; other lengths are kept and flagged). IN holds its
// transfers until injected data, OUT data (loopback) or the test source's
// packets are there. The test source sends numbered note-on packets at the
// endpoint's full rate, round robin over its cables.
#pragma once

#include <simkm/machineonly.h>

#include "sim/completions.h"

#include <array>
#include <chrono>
#include <deque>
#include <vector>

namespace qtr5sim {

using simkm::usb::Clock;

struct MidiOutTransfer {
    std::vector<UCHAR> bytes;
    bool oddLength;  // not a whole number of 4-byte packets
};

// Packet n of the test source: cable n % cables, a note-on whose status
// channel and two data bytes carry n / cables, 4 + 7 + 7 bits of it.
std::array<UCHAR, 4> MidiTestPacket(uint64_t n, unsigned cables);
// The sequence number a test packet carries for its cable, or -1 when the
// packet is not one the source makes.
int64_t MidiTestSequence(const UCHAR* bytes);

class MidiPort {
public:
    // bytesPerSecond: the bulk endpoints' rate on the bus.
    MidiPort(bool loopback, double bytesPerSecond, USHORT maxPacketSize)
        : loopback_(loopback), bytesPerSecond_(bytesPerSecond), maxPacketSize_(maxPacketSize) {}

    void Submit(Transfer* transfer, Completions& done);
    bool Cancel(Transfer* transfer);
    void FailQueued(UCHAR endpoint, USBD_STATUS status, Completions& done);
    void Forget();

    // Lets time run to now: OUT transfers whose bus time passed complete, IN
    // transfers take what has arrived. Answers when it wants the next call.
    Clock::time_point Advance(Clock::time_point now, Completions& done);

    // Queues bytes for the IN endpoint; each injection goes out in transfers
    // of its own, split at the transfer length.
    void Inject(std::vector<UCHAR> bytes);
    // Completes pending IN transfers from what is queued.
    void Deliver(Completions& done);
    bool InPending() const { return !pendingIn_.empty(); }

    void SetLoopback(bool loopback) { loopback_ = loopback; }
    // Starts the test source: count packets over cables, from the next Advance on.
    void StartTestSource(unsigned cables, uint64_t count);
    uint64_t TestPacketsSent() const { return sourceSent_; }
    // While suspended every transfer fails with USBD_STATUS_DEV_NOT_RESPONDING
    // (the waiting ones at the next Advance), as a function that lost its power.
    void SetSuspended(bool suspended);
    // While held, completions (aborted transfers too) wait until released, as
    // from a host controller that is slow to give transfers back.
    void HoldCompletions(bool hold) { hold_ = hold; }

    std::vector<MidiOutTransfer> OutTransfers() const { return out_; }
    // Every whole 4-byte packet sent, in order.
    std::vector<std::array<UCHAR, 4>> OutPackets() const;
    // Whole packets sent so far: a cheap count for waits that poll.
    size_t OutPacketCount() const { return outPackets_; }
    void ClearOut() {
        out_.clear();
        outPackets_ = 0;
    }

private:
    struct TimedOut {
        Transfer* transfer;
        Clock::time_point due;
    };
    Clock::duration BusTime(ULONG bytes) const;
    void Finish(Completions& done, Transfer* transfer, USBD_STATUS status, ULONG length);
    void CompleteOut(const TimedOut& out, Completions& done);
    bool DeliverSource(Transfer* transfer, Completions& done);

    bool loopback_;
    const double bytesPerSecond_;
    const USHORT maxPacketSize_;
    Clock::time_point now_{};
    bool suspended_ = false;
    bool hold_ = false;
    Completions held_;
    std::deque<Transfer*> pendingIn_;
    std::deque<std::vector<UCHAR>> inQueue_;
    size_t inOffset_ = 0;  // bytes of inQueue_.front() already sent
    std::deque<TimedOut> pendingOut_;
    Clock::time_point outBusyUntil_{};
    std::vector<MidiOutTransfer> out_;
    size_t outPackets_ = 0;
    // The test source.
    unsigned sourceCables_ = 0;
    uint64_t sourceCount_ = 0;
    uint64_t sourceSent_ = 0;
    bool sourceStarting_ = false;
    Clock::time_point sourceStart_{};
};

}  // namespace qtr5sim
