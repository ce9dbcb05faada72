// The MIDI function's bulk endpoints: OUT records what the host sends (4-byte
// event packets; other lengths are kept and flagged), IN holds its transfers
// until injected data (or, with loopback, OUT data) arrives.
#pragma once

#include <simkm/machineonly.h>

#include "sim/completions.h"

#include <array>
#include <deque>
#include <vector>

namespace qtr5sim {

struct MidiOutTransfer {
    std::vector<UCHAR> bytes;
    bool oddLength;  // not a whole number of 4-byte packets
};

class MidiPort {
public:
    explicit MidiPort(bool loopback) : loopback_(loopback) {}

    void Submit(Transfer* transfer, Completions& done);
    bool Cancel(Transfer* transfer);
    void FailQueued(UCHAR endpoint, USBD_STATUS status, Completions& done);
    void Forget();

    // Queues bytes for the IN endpoint; each injection goes out in transfers
    // of its own, split at the transfer length.
    void Inject(std::vector<UCHAR> bytes);
    // Completes pending IN transfers from the queued bytes.
    void Deliver(Completions& done);
    bool InPending() const { return !pendingIn_.empty(); }

    void SetLoopback(bool loopback) { loopback_ = loopback; }
    std::vector<MidiOutTransfer> OutTransfers() const { return out_; }
    // Every whole 4-byte packet sent, in order.
    std::vector<std::array<UCHAR, 4>> OutPackets() const;
    void ClearOut() { out_.clear(); }

private:
    bool loopback_;
    std::deque<Transfer*> pendingIn_;
    std::deque<std::vector<UCHAR>> inQueue_;
    size_t inOffset_ = 0;  // bytes of inQueue_.front() already sent
    std::vector<MidiOutTransfer> out_;
};

}  // namespace qtr5sim
