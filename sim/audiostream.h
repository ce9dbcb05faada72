// The unit's two audio streams on its sample clock. Each tick the playback
// side takes one frame from a small FIFO refilled from the queued OUT
// transfers, and the capture side produces one frame (loopback of the frame
// played a fixed delay earlier, a test signal, or silence) into a byte FIFO
// from which the pending IN transfers complete.
#pragma once

#include <simkm/machineonly.h>

#include "sim/bytefifo.h"
#include "sim/completions.h"
#include "sim/sampleclock.h"
#include "sim/unitconfig.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

namespace qtr5sim {

// The value a test-signal channel carries in `frame` (counted from the start
// of the capture stream), as the `containerBytes` little-endian bytes of its
// slot. Left-justified 32-bit form: bits 31-24 hold channel + 1, bits 23-16
// the frame's low byte, bits 15-0 the frame's bits 8-23; a smaller container
// keeps the top bytes.
ULONG TestSignalSample(unsigned channel, uint64_t frame, unsigned containerBytes);

struct StreamCounters {
    uint64_t framesPlayed = 0;    // frames taken from host data
    uint64_t underruns = 0;       // ticks that played silence for want of data
    uint64_t framesCaptured = 0;  // frames produced into the capture FIFO
    uint64_t overruns = 0;        // captured frames dropped for want of a transfer
    // Bytes of OUT transfers that changed after the unit had taken them and
    // before their transfer completed: what a device would have been sent
    // from a buffer changed under DMA (counted while CheckPlayback is on).
    uint64_t changedInTransit = 0;
    // Capture frames (dropped ones not counted) produced since the capture
    // stream started, as the playback stream first played host data since it
    // started: the phase of the two streams, set by when the data arrived.
    uint64_t captureBeforePlayback = 0;
};

struct PlayedFrame {
    uint64_t tick;
    std::vector<UCHAR> bytes;  // empty for a silent (underrun) tick
};

class AudioStreams {
public:
    AudioStreams(Speed speed, ULONG rate, const UnitConfig& config);

    // Runs every tick up to now; the first call sets the clock's origin.
    void Advance(Clock::time_point now, Completions& done);
    // When the next transfer can complete, at most 1 ms ahead; max() when idle.
    Clock::time_point NextEvent(Clock::time_point now) const;

    void Start(UCHAR endpoint, unsigned containerBytes, Completions& done);
    void Stop(UCHAR endpoint, Completions& done);
    bool Active(UCHAR endpoint) const;

    void SetRate(ULONG rate);
    void SetDriftPpm(double ppm);
    ULONG Rate() const { return clock_.Rate(); }
    uint64_t Tick() const { return processed_; }

    // False when the endpoint does not stream (the caller fails the transfer).
    bool Submit(Transfer* transfer, Completions& done);
    bool Cancel(Transfer* transfer);
    void FailQueued(UCHAR endpoint, USBD_STATUS status, Completions& done);
    void Forget();

    void SetCaptureSource(CaptureSource source) { source_ = source; }
    void SetLoopbackDelay(ULONG frames);
    ULONG LoopbackDelay() const { return delay_; }
    StreamCounters Counters() const { return counters_; }
    void RecordPlayback(size_t maxFrames);
    std::vector<PlayedFrame> PlayedFrames() const { return recorded_; }
    void CheckPlayback(bool check) { checkPlayback_ = check; }

private:
    struct Direction {
        bool active = false;
        unsigned container = 4;
        unsigned packetFrames = 0;  // frames in the current bulk packet (padded layout)
        ByteFifo fifo;
        struct Queued {
            Transfer* transfer;
            ULONG moved;               // OUT: bytes already taken into the FIFO
            bool checked = false;      // OUT, submitted while checking:
            std::vector<UCHAR> taken;  // those bytes as they were taken
        };
        std::deque<Queued> queue;
    };
    struct HistoryFrame {
        uint64_t tick = UINT64_MAX;
        unsigned slots = 0;
        uint32_t values[32];  // left-justified 32-bit slot values
    };

    void RunTick(uint64_t tick, Completions& done);
    void PlayTick(uint64_t tick, HistoryFrame& played, Completions& done);
    void CaptureTick(const HistoryFrame& played, Completions& done);
    void Refill(Completions& done);
    void CompleteCaptures(Completions& done);
    void CountChangedInTransit(const Direction::Queued& queued);
    Direction& DirectionOf(UCHAR endpoint) { return USB_ENDPOINT_DIRECTION_IN(endpoint) ? capture_ : playback_; }
    const Direction& DirectionOf(UCHAR endpoint) const {
        return USB_ENDPOINT_DIRECTION_IN(endpoint) ? capture_ : playback_;
    }
    unsigned Slots() const { return SlotsPerFrame(speed_, clock_.Rate()); }
    size_t FrameBytes(const Direction& direction) const { return Slots() * direction.container; }
    // The padded layout: frames per packet, and the padding that ends a packet.
    unsigned PacketFrames() const { return std::max(1u, unsigned{packetBytes_} / (Slots() * 4)); }
    size_t Padding(const Direction& direction) const;
    // Bus bytes that `frames` frames take, padding included.
    size_t BusBytes(const Direction& direction, size_t frames) const;

    Speed speed_;
    bool padPackets_;
    USHORT packetBytes_;
    SampleClock clock_;
    ULONG startRate_;
    double ppm_;
    Clock::time_point now_{};
    uint64_t processed_ = 0;
    Direction playback_;
    Direction capture_;
    CaptureSource source_;
    ULONG delay_;
    std::vector<HistoryFrame> history_;
    uint64_t captureFrame_ = 0;
    uint64_t captureDropped_ = 0;  // since the capture stream started
    bool playbackHeard_ = false;   // host data played since the playback stream started
    StreamCounters counters_;
    size_t recordLimit_ = 0;
    std::vector<PlayedFrame> recorded_;
    bool checkPlayback_ = false;
    std::vector<UCHAR> frame_;
};

}  // namespace qtr5sim
