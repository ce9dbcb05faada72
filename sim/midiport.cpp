/*
 * Times and completes the transfers on the IN and OUT endpoints of a MIDI function. Submit gives
 * an OUT transfer a due time, and Advance completes it once that has passed; Deliver fills IN
 * transfers from injected chunks first and from the test source when none are queued. Finish hands
 * results to the caller's list, or parks them in held_ while hold_ is set, until a later Advance
 * releases them. Advance also sets now_, the time the other methods reckon with, and answers when
 * it next needs to run.
 */
#include "sim/midiport.h"

#include <algorithm>
#include <cstring>

namespace qtr5sim {

std::array<UCHAR, 4> MidiTestPacket(uint64_t n, unsigned cables) {
    const unsigned cable = static_cast<unsigned>(n % cables);
    // Each cable counts its own sequence, split into 4, 7 and 7 bits, so it wraps after 262144.
    // With 2 cables, n = 5 is cable 1, sequence 2: 19 90 00 02. The cable count must not be 0.
    const uint64_t sequence = n / cables;
    return {static_cast<UCHAR>(cable << 4 | 0x9), static_cast<UCHAR>(0x90 | ((sequence >> 14) & 0x0F)),
            static_cast<UCHAR>((sequence >> 7) & 0x7F), static_cast<UCHAR>(sequence & 0x7F)};
}

// Takes the three MIDI bytes without the leading cable byte; -1 means they are not a test note.
int64_t MidiTestSequence(const UCHAR* bytes) {
    if ((bytes[0] & 0xF0) != 0x90 || (bytes[1] & 0x80) || (bytes[2] & 0x80)) return -1;
    return int64_t{bytes[0] & 0x0F} << 14 | int64_t{bytes[1]} << 7 | bytes[2];
}

Clock::duration MidiPort::BusTime(ULONG bytes) const {
    // Rounds up to whole packets: 513 bytes at a maximum of 512 take the time of 1024, and an
    // empty transfer that of one packet.
    const ULONG packets = std::max<ULONG>(1, (bytes + maxPacketSize_ - 1) / std::max<USHORT>(maxPacketSize_, 1));
    const double seconds = packets * double(maxPacketSize_) / bytesPerSecond_;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void MidiPort::Finish(Completions& done, Transfer* transfer, USBD_STATUS status, ULONG length) {
    (hold_ ? held_ : done).push_back({transfer, status, length});
}

void MidiPort::Submit(Transfer* transfer, Completions& done) {
    if (suspended_) {
        Finish(done, transfer, USBD_STATUS_DEV_NOT_RESPONDING, 0);
        return;
    }
    if (transfer->Endpoint() & 0x80) {
        pendingIn_.push_back(transfer);
        Deliver(done);
        return;
    }
    // The OUT data is on the bus for its time after what is queued before it.
    Clock::time_point start = std::max(now_, outBusyUntil_);
    // Transfers follow one another on the bus, so due times never decrease along the queue and
    // Advance need only look at its front.
    outBusyUntil_ = start + BusTime(transfer->Length());
    pendingOut_.push_back({transfer, outBusyUntil_});
}

void MidiPort::CompleteOut(const TimedOut& timed, Completions& done) {
    Transfer* transfer = timed.transfer;
    ULONG length = transfer->Length();
    std::vector<UCHAR> bytes(transfer->Buffer(), transfer->Buffer() + length);
    out_.push_back({bytes, length % 4 != 0});
    // Only whole 4-byte packets count: 10 bytes add 2, and the transfer is marked as uneven.
    outPackets_ += length / 4;
    Finish(done, transfer, USBD_STATUS_SUCCESS, length);
    if (loopback_ && length > 0) {
        Inject(std::move(bytes));
        Deliver(done);
    }
}

Clock::time_point MidiPort::Advance(Clock::time_point now, Completions& done) {
    now_ = now;
    // Released completions go out ahead of those made in this call, which keeps them in order.
    if (!hold_ && !held_.empty()) {
        done.insert(done.end(), held_.begin(), held_.end());
        held_.clear();
    }
    while (!pendingOut_.empty() && pendingOut_.front().due <= now) {
        TimedOut timed = pendingOut_.front();
        pendingOut_.pop_front();
        CompleteOut(timed, done);
    }
    // The source's clock starts at the first Advance after StartTestSource; until then Deliver
    // leaves the source alone.
    if (sourceStarting_) {
        sourceStarting_ = false;
        sourceStart_ = now;
    }
    Deliver(done);
    Clock::time_point next = Clock::time_point::max();
    if (!pendingOut_.empty()) next = pendingOut_.front().due;
    // Held completions have no due time, so the port asks to be called again within a millisecond
    // to see whether the hold has ended.
    if (!held_.empty()) next = std::min(next, now + std::chrono::milliseconds(1));
    if (sourceSent_ < sourceCount_ && !pendingIn_.empty())
        next = std::min(next, now + BusTime(pendingIn_.front()->Length()));
    return next;
}

// A transfer of the source's packets completes once the bus carried them:
// whole packets, as many as the transfer holds or the source has left.
bool MidiPort::DeliverSource(Transfer* transfer, Completions& done) {
    const uint64_t produced =
        static_cast<uint64_t>(std::chrono::duration<double>(now_ - sourceStart_).count() * bytesPerSecond_ / 4);
    const uint64_t available = std::min(produced, sourceCount_) - sourceSent_;
    const uint64_t wanted = std::min<uint64_t>(transfer->Length() / 4, sourceCount_ - sourceSent_);
    // The transfer waits until all its packets are produced. With room for 16 and 10 left in the
    // source, it completes at 10 packets, or 40 bytes.
    if (wanted == 0 || available < wanted) return false;
    for (uint64_t i = 0; i < wanted; ++i) {
        std::array<UCHAR, 4> packet = MidiTestPacket(sourceSent_ + i, sourceCables_);
        std::memcpy(transfer->Buffer() + 4 * i, packet.data(), 4);
    }
    sourceSent_ += wanted;
    Finish(done, transfer, USBD_STATUS_SUCCESS, static_cast<ULONG>(4 * wanted));
    return true;
}

void MidiPort::Deliver(Completions& done) {
    while (!pendingIn_.empty()) {
        Transfer* transfer = pendingIn_.front();
        ULONG room = transfer->Length();
        // A zero-length transfer needs no data and completes at once.
        if (room > 0 && inQueue_.empty()) {
            if (sourceSent_ < sourceCount_ && !sourceStarting_ && DeliverSource(transfer, done)) {
                pendingIn_.pop_front();
                continue;
            }
            return;
        }
        ULONG sent = 0;
        if (room > 0) {
            const std::vector<UCHAR>& chunk = inQueue_.front();
            // A transfer takes bytes from one chunk only. A 100-byte chunk read with room for 64
            // gives 64 and then 36, and the second is short even if another chunk waits.
            sent = static_cast<ULONG>(std::min<size_t>(room, chunk.size() - inOffset_));
            std::memcpy(transfer->Buffer(), chunk.data() + inOffset_, sent);
            inOffset_ += sent;
            if (inOffset_ == chunk.size()) {
                inQueue_.pop_front();
                inOffset_ = 0;
            }
        }
        // A short packet ends the transfer; without USBD_SHORT_TRANSFER_OK that is an error.
        USBD_STATUS status =
            sent == room || transfer->ShortOk() ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_SHORT_TRANSFER;
        Finish(done, transfer, status, sent);
        pendingIn_.pop_front();
    }
}

// True means the port has let go of the transfer without reporting it; false means it was not
// queued here.
bool MidiPort::Cancel(Transfer* transfer) {
    // A held completion is not given: the bus ends the transfer cancelled.
    auto held = std::find_if(held_.begin(), held_.end(), [&](const Completion& c) { return c.transfer == transfer; });
    if (held != held_.end()) {
        held_.erase(held);
        return true;
    }
    auto found = std::find(pendingIn_.begin(), pendingIn_.end(), transfer);
    if (found != pendingIn_.end()) {
        pendingIn_.erase(found);
        return true;
    }
    auto out = std::find_if(pendingOut_.begin(), pendingOut_.end(),
                            [&](const TimedOut& timed) { return timed.transfer == transfer; });
    if (out == pendingOut_.end()) return false;
    pendingOut_.erase(out);
    return true;
}

void MidiPort::FailQueued(UCHAR endpoint, USBD_STATUS status, Completions& done) {
    if (endpoint & 0x80) {
        for (Transfer* transfer : pendingIn_) Finish(done, transfer, status, 0);
        pendingIn_.clear();
        return;
    }
    for (const TimedOut& timed : pendingOut_) Finish(done, timed.transfer, status, 0);
    pendingOut_.clear();
    // With the queue gone, the next OUT transfer need not wait for the bus time of the failed
    // ones.
    outBusyUntil_ = now_;
}

// Drops the transfers without completing them; the OUT data recorded so far stays.
void MidiPort::Forget() {
    pendingIn_.clear();
    pendingOut_.clear();
    held_.clear();
    inQueue_.clear();
    inOffset_ = 0;
    sourceCount_ = sourceSent_ = 0;
}

void MidiPort::Inject(std::vector<UCHAR> bytes) {
    // An empty chunk would complete an IN transfer with no data, so none is queued. Delivery waits
    // for the next Advance or IN Submit.
    if (!bytes.empty()) {
        inQueue_.push_back(std::move(bytes));
    }
}

void MidiPort::StartTestSource(unsigned cables, uint64_t count) {
    sourceCables_ = std::max(1u, cables);
    sourceCount_ = count;
    sourceSent_ = 0;
    sourceStarting_ = true;
}

// The failures go out with the next Advance, from the bus's thread.
void MidiPort::SetSuspended(bool suspended) {
    suspended_ = suspended;
    if (!suspended) return;
    FailQueued(0x80, USBD_STATUS_DEV_NOT_RESPONDING, held_);
    FailQueued(0x00, USBD_STATUS_DEV_NOT_RESPONDING, held_);
}

std::vector<std::array<UCHAR, 4>> MidiPort::OutPackets() const {
    std::vector<std::array<UCHAR, 4>> packets;
    for (const MidiOutTransfer& transfer : out_) {
        // Bytes after the last whole packet of a transfer are left out and never joined to the
        // next transfer.
        for (size_t at = 0; at + 4 <= transfer.bytes.size(); at += 4) {
            packets.push_back(
                {transfer.bytes[at], transfer.bytes[at + 1], transfer.bytes[at + 2], transfer.bytes[at + 3]});
        }
    }
    return packets;
}

}  // namespace qtr5sim
