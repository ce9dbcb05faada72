/*
 * Simulates the two bulk audio streams of a USB unit against a sample clock. Advance turns elapsed
 * time into ticks, and a tick plays one frame out of the playback FIFO, files it in the history
 * ring, then builds one capture frame from that ring, a test signal or zeros. Submit queues
 * transfers; OUT transfers complete once their last byte enters the playback FIFO, IN transfers
 * once the capture FIFO can fill them whole. Finished transfers are appended to the caller's done
 * list. Start must precede Submit, and the two directions share frame_ as scratch space.
 */
#include "sim/audiostream.h"

#include <algorithm>

namespace qtr5sim {
namespace {

constexpr ULONG kMaxLoopbackDelay = 192000;  // one second at the highest rate

// Keeps the shifts by 8 * (4 - container) below within 0 to 24; a container of 0 would shift a
// 32-bit value by 32, which is undefined.
unsigned ValidContainer(unsigned bytes) { return std::clamp(bytes, 1u, 4u); }

// Reads little-endian bytes and moves them to the top of the word, so that slots of different
// widths compare and convert directly. The 3-byte slot 01 02 03 becomes 0x03020100.
uint32_t LeftJustified(const UCHAR* slot, unsigned container) {
    uint32_t value = 0;
    for (unsigned i = 0; i < container; ++i) {
        value |= static_cast<uint32_t>(slot[i]) << (8 * i);
    }
    return value << (8 * (4 - container));
}

// Inverse of LeftJustified: a narrower container loses the low bytes. 0x03020100 in 2 bytes is
// written as 02 03.
void WriteContainer(UCHAR* slot, uint32_t leftJustified, unsigned container) {
    for (unsigned i = 0; i < container; ++i) {
        slot[i] = static_cast<UCHAR>(leftJustified >> (8 * (4 - container + i)));
    }
}

// Rounds up and answers at least 1, so a limit built from it is never zero frames. 44100 Hz over 2
// ms is 88.2 frames, answered as 89.
size_t FramesIn(ULONG rate, unsigned milliseconds) {
    return std::max<size_t>(1, (size_t{rate} * milliseconds + 999) / 1000);
}

uint64_t CeilDiv(uint64_t value, uint64_t divisor) { return (value + divisor - 1) / divisor; }

}  // namespace

// Channel 0 in frame 0x0102 gives 0x01020001 in 4 bytes and 0x010200 in 3.
ULONG TestSignalSample(unsigned channel, uint64_t frame, unsigned containerBytes) {
    uint32_t value = (static_cast<uint32_t>(channel + 1) & 0xFF) << 24 | static_cast<uint32_t>(frame & 0xFF) << 16 |
                     static_cast<uint32_t>((frame >> 8) & 0xFFFF);
    return value >> (8 * (4 - ValidContainer(containerBytes)));
}

AudioStreams::AudioStreams(Speed speed, ULONG rate, const UnitConfig& config)
    : speed_(speed),
      padPackets_(config.padPackets),
      packetBytes_(BulkPacketSize(speed)),
      startRate_(rate),
      ppm_(config.driftPpm),
      source_(config.captureSource),
      delay_(0) {
    // Also gives history_ its first entries; RunTick takes a tick modulo its size, which must not
    // be zero.
    SetLoopbackDelay(config.loopbackDelayFrames);
}

// The first call runs no tick, and a time that does not move forward is ignored.
void AudioStreams::Advance(Clock::time_point now, Completions& done) {
    if (!clock_.Started()) {
        clock_.Start(now, startRate_, ppm_);
        now_ = now;
        return;
    }
    if (now <= now_) {
        return;
    }
    now_ = now;
    uint64_t target = clock_.TicksBy(now);
    if (!playback_.active && !capture_.active) {
        // Idle ticks are skipped, not owed: without this, the next stream to start would run all
        // of them at once.
        processed_ = target;
        return;
    }
    while (processed_ < target) {
        RunTick(++processed_, done);
    }
}

// Playback goes before capture so that a delay of 0 hears the frame played in this same tick. The
// ring holds delay_ + 1 frames: with a delay of 2, tick 7 writes entry 1 and reads tick 5 from
// entry 2.
void AudioStreams::RunTick(uint64_t tick, Completions& done) {
    HistoryFrame& played = history_[tick % history_.size()];
    played.tick = tick;
    // Stays 0 when playback is stopped or underruns, which CaptureTick reads as silence.
    played.slots = 0;
    if (playback_.active) {
        PlayTick(tick, played, done);
    }
    if (capture_.active) {
        const HistoryFrame& delayed = history_[(tick - delay_) % history_.size()];
        // The stored tick exposes entries left from before an idle gap or never written. While
        // tick is below delay_ the subtraction wraps, but the modulo keeps the index in range and
        // the first test rejects the entry.
        bool heard = tick >= delay_ && delayed.tick == tick - delay_;
        static const HistoryFrame silence{};
        CaptureTick(heard ? delayed : silence, done);
    }
}

// PacketFrames assumes 4-byte slots, so narrower containers leave room at the end of a packet.
// With 512-byte packets and 8 slots, a packet has 16 frames; 3-byte containers use 384 bytes and
// leave 128 of padding.
size_t AudioStreams::Padding(const Direction& direction) const {
    if (!padPackets_) {
        return 0;
    }
    size_t used = PacketFrames() * FrameBytes(direction);
    return used < packetBytes_ ? packetBytes_ - used : 0;
}

// A packet begun counts with its full padding: in the 512-byte, 3-byte container case, 17 frames
// take 17 * 24 + 2 * 128 = 664 bytes.
size_t AudioStreams::BusBytes(const Direction& direction, size_t frames) const {
    return frames * FrameBytes(direction) + (frames + PacketFrames() - 1) / PacketFrames() * Padding(direction);
}

void AudioStreams::PlayTick(uint64_t tick, HistoryFrame& played, Completions& done) {
    size_t frameBytes = FrameBytes(playback_);
    bool endsPacket = playback_.packetFrames + 1 >= PacketFrames();
    size_t padding = endsPacket ? Padding(playback_) : 0;
    bool record = recorded_.size() < recordLimit_;
    // The last frame of a packet waits until its padding has arrived too, so both leave the FIFO
    // together. An underrun leaves packetFrames alone, which keeps later frames aligned to the
    // packet.
    if (playback_.fifo.Size() >= frameBytes + padding) {
        frame_.resize(frameBytes);
        playback_.fifo.Pop(frame_.data(), frameBytes);
        playback_.fifo.Drop(padding);
        playback_.packetFrames = endsPacket ? 0 : playback_.packetFrames + 1;
        played.slots = Slots();
        for (unsigned slot = 0; slot < played.slots; ++slot) {
            played.values[slot] = LeftJustified(frame_.data() + slot * playback_.container, playback_.container);
        }
        if (!playbackHeard_) {
            playbackHeard_ = true;
            // Capture has not yet run for this tick, so its frame is not in the count.
            counters_.captureBeforePlayback = capture_.active ? captureFrame_ - captureDropped_ : 0;
        }
        ++counters_.framesPlayed;
        if (record) {
            recorded_.push_back({tick, frame_});
        }
    } else {
        ++counters_.underruns;
        if (record) {
            recorded_.push_back({tick, {}});
        }
    }
    // Runs after an underrun as well, so that queued data can reach the next tick.
    Refill(done);
}

void AudioStreams::CaptureTick(const HistoryFrame& played, Completions& done) {
    unsigned slots = Slots();
    unsigned container = capture_.container;
    size_t frameBytes = slots * container;
    frame_.resize(frameBytes);
    for (unsigned slot = 0; slot < slots; ++slot) {
        uint32_t value = 0;
        if (source_ == CaptureSource::Loopback) {
            value = slot < played.slots ? played.values[slot] : 0;
        } else if (source_ == CaptureSource::TestSignal) {
            // Asks for the full 32 bits, since WriteContainer does the narrowing. captureFrame_
            // also counts dropped frames, so an overrun shows as a jump in the signal.
            value = TestSignalSample(slot, captureFrame_, 4);
        }
        WriteContainer(frame_.data() + slot * container, value, container);
    }
    capture_.fifo.Push(frame_.data(), frameBytes);
    if (++capture_.packetFrames >= PacketFrames()) {
        capture_.packetFrames = 0;
        frame_.assign(Padding(capture_), 0);
        capture_.fifo.Push(frame_.data(), frame_.size());
    }
    ++counters_.framesCaptured;
    ++captureFrame_;
    CompleteCaptures(done);
    // Trimming waits for an empty queue, because a pending transfer may need more than 20 ms of
    // data to complete.
    if (capture_.queue.empty()) {
        // The oldest frames go; in the padded layout whole packets, so that
        // transfers keep starting on a packet.
        bool padded = Padding(capture_) != 0;
        size_t unit = padded ? packetBytes_ : frameBytes;
        uint64_t frames = padded ? PacketFrames() : 1;
        // At least one unit, so a drop never asks for more than the FIFO holds.
        size_t limit = std::max(BusBytes(capture_, FramesIn(clock_.Rate(), 20)), unit);
        while (capture_.fifo.Size() > limit) {
            capture_.fifo.Drop(unit);
            counters_.overruns += frames;
            captureDropped_ += frames;
        }
    }
}

// Holds about 2 ms in the FIFO and takes transfers piecemeal. At 48 kHz with 32-byte frames and no
// padding the limit is 3072 bytes: a 4096-byte transfer gives 3072 at once, then 32 a tick, and
// completes 32 ticks later, before its last frames are played.
void AudioStreams::Refill(Completions& done) {
    size_t limit = BusBytes(playback_, FramesIn(clock_.Rate(), 2));
    while (!playback_.queue.empty() && playback_.fifo.Size() < limit) {
        Direction::Queued& head = playback_.queue.front();
        ULONG length = head.transfer->Length();
        size_t take = std::min<size_t>(limit - playback_.fifo.Size(), length - head.moved);
        const UCHAR* bytes = head.transfer->Buffer() + head.moved;
        playback_.fifo.Push(bytes, take);
        if (head.checked) {
            head.taken.insert(head.taken.end(), bytes, bytes + take);
        }
        head.moved += static_cast<ULONG>(take);
        if (head.moved == length) {
            if (head.checked) {
                CountChangedInTransit(head);
            }
            done.push_back({head.transfer, USBD_STATUS_SUCCESS, length});
            playback_.queue.pop_front();
        }
    }
}

void AudioStreams::CountChangedInTransit(const Direction::Queued& queued) {
    const UCHAR* now = queued.transfer->Buffer();
    for (size_t i = 0; i < queued.taken.size(); ++i) {
        counters_.changedInTransit += now[i] != queued.taken[i];
    }
}

// Strictly in queue order and never short: a transfer that cannot be filled also holds back
// smaller ones behind it.
void AudioStreams::CompleteCaptures(Completions& done) {
    while (!capture_.queue.empty()) {
        Transfer* transfer = capture_.queue.front().transfer;
        ULONG length = transfer->Length();
        if (capture_.fifo.Size() < length) {
            break;
        }
        capture_.fifo.Pop(transfer->Buffer(), length);
        done.push_back({transfer, USBD_STATUS_SUCCESS, length});
        capture_.queue.pop_front();
    }
}

Clock::time_point AudioStreams::NextEvent(Clock::time_point now) const {
    if (!playback_.active && !capture_.active) {
        return Clock::time_point::max();
    }
    Clock::time_point next = now + std::chrono::milliseconds(1);
    if (!clock_.Started()) {
        return next;
    }
    if (capture_.active && !capture_.queue.empty()) {
        size_t length = capture_.queue.front().transfer->Length();
        if (length > capture_.fifo.Size()) {
            // Missing bytes over the average bus bytes per frame, padding spread across the
            // packet.
            uint64_t frames =
                CeilDiv(length - capture_.fifo.Size(), BusBytes(capture_, PacketFrames()) / PacketFrames());
            next = std::min(next, clock_.TimeOfTick(processed_ + frames));
        }
    }
    if (playback_.active && !playback_.queue.empty()) {
        const Direction::Queued& head = playback_.queue.front();
        uint64_t left = head.transfer->Length() - head.moved;
        // The bytes not yet taken set the wait, as a tick makes room for about one frame.
        uint64_t ticks = std::max<uint64_t>(1, CeilDiv(left, BusBytes(playback_, PacketFrames()) / PacketFrames()));
        next = std::min(next, clock_.TimeOfTick(processed_ + ticks));
    }
    return next;
}

void AudioStreams::Start(UCHAR endpoint, unsigned containerBytes, Completions& done) {
    // A restart cancels what was still queued and empties the FIFO, so no bytes of the old
    // container width remain. The counters carry on.
    Stop(endpoint, done);
    Direction& direction = DirectionOf(endpoint);
    direction.active = true;
    direction.container = ValidContainer(containerBytes);
    direction.packetFrames = 0;
    if (USB_ENDPOINT_DIRECTION_IN(endpoint)) {
        captureFrame_ = 0;
        captureDropped_ = 0;
    } else {
        playbackHeard_ = false;
    }
}

void AudioStreams::Stop(UCHAR endpoint, Completions& done) {
    FailQueued(endpoint, USBD_STATUS_CANCELED, done);
    Direction& direction = DirectionOf(endpoint);
    direction.fifo.Clear();
    direction.packetFrames = 0;
    direction.active = false;
}

bool AudioStreams::Active(UCHAR endpoint) const { return DirectionOf(endpoint).active; }

void AudioStreams::SetRate(ULONG rate) {
    if (!clock_.Started()) {
        startRate_ = rate;
    } else if (rate != clock_.Rate()) {
        // Anchored at the last tick run, so ticks already processed keep their numbers and the new
        // rate applies from there.
        clock_.Retune(now_, processed_, rate, ppm_);
    }
}

void AudioStreams::SetDriftPpm(double ppm) {
    ppm_ = ppm;
    if (clock_.Started()) {
        clock_.Retune(now_, processed_, clock_.Rate(), ppm);
    }
}

// The transfer may complete within this call, so it can already be in done when true is returned.
bool AudioStreams::Submit(Transfer* transfer, Completions& done) {
    Direction& direction = DirectionOf(transfer->Endpoint());
    if (!direction.active) {
        return false;
    }
    direction.queue.push_back({transfer, 0, checkPlayback_ && &direction == &playback_, {}});
    if (&direction == &playback_) {
        Refill(done);
    } else {
        CompleteCaptures(done);
    }
    return true;
}

// Adds nothing to done; true tells the caller that the transfer left the queue. Bytes already
// taken from an OUT transfer stay in the FIFO and still play.
bool AudioStreams::Cancel(Transfer* transfer) {
    for (Direction* direction : {&playback_, &capture_}) {
        auto found = std::find_if(direction->queue.begin(), direction->queue.end(),
                                  [transfer](const Direction::Queued& queued) { return queued.transfer == transfer; });
        if (found != direction->queue.end()) {
            direction->queue.erase(found);
            return true;
        }
    }
    return false;
}

// Reports the bytes taken so far for OUT and 0 for IN. The stream stays active and its FIFO is
// kept.
void AudioStreams::FailQueued(UCHAR endpoint, USBD_STATUS status, Completions& done) {
    Direction& direction = DirectionOf(endpoint);
    for (const Direction::Queued& queued : direction.queue) {
        done.push_back({queued.transfer, status, queued.moved});
    }
    direction.queue.clear();
}

// Drops the queued transfers without completing them, unlike Stop.
void AudioStreams::Forget() {
    for (Direction* direction : {&playback_, &capture_}) {
        direction->queue.clear();
        direction->fifo.Clear();
        direction->active = false;
    }
}

void AudioStreams::SetLoopbackDelay(ULONG frames) {
    delay_ = std::min(frames, kMaxLoopbackDelay);
    // Clears the history too, so loopback is silent until the new delay has passed.
    history_.assign(size_t{delay_} + 1, HistoryFrame{});
}

// Restarts the recording; silent ticks count towards maxFrames, and 0 turns it off.
void AudioStreams::RecordPlayback(size_t maxFrames) {
    recordLimit_ = maxFrames;
    recorded_.clear();
}

}  // namespace qtr5sim
