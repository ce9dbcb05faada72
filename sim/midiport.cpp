/*
 * Completes OUT transfers at once while recording their bytes, and parks IN transfers until there
 * are bytes to answer them. Submit and Inject fill two queues, waiting transfers and byte chunks,
 * and Deliver pairs their front entries. Results are only appended to the caller's list, so the
 * caller has to complete the transfers. The class takes no lock itself.
 */
#include "sim/midiport.h"

#include <algorithm>
#include <cstring>

namespace qtr5sim {

void MidiPort::Submit(Transfer* transfer, Completions& done) {
    if (transfer->Endpoint() & 0x80) {
        pendingIn_.push_back(transfer);
        Deliver(done);
        return;
    }
    ULONG length = transfer->Length();
    std::vector<UCHAR> bytes(transfer->Buffer(), transfer->Buffer() + length);
    // Stores a copy, because the loopback branch below moves bytes away. A length of 7 gives
    // remainder 3 and sets the flag.
    out_.push_back({bytes, length % 4 != 0});
    done.push_back({transfer, USBD_STATUS_SUCCESS, length});
    if (loopback_ && length > 0) {
        Inject(std::move(bytes));
        Deliver(done);
    }
}

void MidiPort::Deliver(Completions& done) {
    while (!pendingIn_.empty()) {
        Transfer* transfer = pendingIn_.front();
        ULONG room = transfer->Length();
        // Only a transfer with room waits for data; one of length zero completes even when nothing
        // is queued.
        if (room > 0 && inQueue_.empty()) {
            return;
        }
        ULONG sent = 0;
        if (room > 0) {
            const std::vector<UCHAR>& chunk = inQueue_.front();
            // A 10-byte chunk read by 4-byte transfers goes out as 4, 4 and 2. Chunks are never
            // joined, so the last transfer ends short.
            sent = static_cast<ULONG>(std::min<size_t>(room, chunk.size() - inOffset_));
            std::memcpy(transfer->Buffer(), chunk.data() + inOffset_, sent);
            inOffset_ += sent;
            if (inOffset_ == chunk.size()) {
                inQueue_.pop_front();
                inOffset_ = 0;
            }
        }
        // A short packet ends the transfer; without USBD_SHORT_TRANSFER_OK that is an error.
        USBD_STATUS status = sent == room || transfer->ShortOk() ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_SHORT_TRANSFER;
        done.push_back({transfer, status, sent});
        pendingIn_.pop_front();
    }
}

bool MidiPort::Cancel(Transfer* transfer) {
    auto found = std::find(pendingIn_.begin(), pendingIn_.end(), transfer);
    if (found == pendingIn_.end()) {
        return false;
    }
    pendingIn_.erase(found);
    return true;
}

void MidiPort::FailQueued(UCHAR endpoint, USBD_STATUS status, Completions& done) {
    if (!(endpoint & 0x80)) {
        return;  // OUT transfers never wait
    }
    for (Transfer* transfer : pendingIn_) {
        done.push_back({transfer, status, 0});
    }
    pendingIn_.clear();
}

void MidiPort::Forget() {
    pendingIn_.clear();
    inQueue_.clear();
    inOffset_ = 0;
}

void MidiPort::Inject(std::vector<UCHAR> bytes) {
    if (!bytes.empty()) {
        inQueue_.push_back(std::move(bytes));
    }
}

std::vector<std::array<UCHAR, 4>> MidiPort::OutPackets() const {
    std::vector<std::array<UCHAR, 4>> packets;
    for (const MidiOutTransfer& transfer : out_) {
        // Leaves out a trailing partial packet: 7 bytes yield one packet.
        for (size_t at = 0; at + 4 <= transfer.bytes.size(); at += 4) {
            packets.push_back({transfer.bytes[at], transfer.bytes[at + 1], transfer.bytes[at + 2], transfer.bytes[at + 3]});
        }
    }
    return packets;
}

}  // namespace qtr5sim
