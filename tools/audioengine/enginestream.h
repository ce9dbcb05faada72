// The streaming side of the simulated audio engine: one open pin played or
// recorded on a thread of its own, as the Windows audio engine does in
// event mode. The cyclic buffer is filled (render) or emptied (capture) up
// to the position the pin reports, read on every notification. Samples pass
// in and out as left-justified 32-bit values, one per channel of the pin's
// format, and are converted to and from the pin's 16-, 24- or 32-bit PCM.
#pragma once

#include "audioendpoint.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qtr5engine {

// Fills frames × channels samples for the frames from `first` on.
using RenderSource = std::function<void(uint64_t first, ULONG frames, LONG* samples)>;
// Takes frames × channels samples, the frames from `first` on.
using CaptureSink = std::function<void(uint64_t first, ULONG frames, const LONG* samples)>;

struct StreamSettings {
    bool capture = false;
    ULONG channels = 2;
    ULONG bits = 16;
    ULONG bufferFrames = 0;  // the cyclic buffer; two notifications per pass
    // How long a notification may be late before the position is read
    // anyway (the unit's clock may run slower than real time).
    LONGLONG waitMilliseconds = 2000;
    // A stream that sees neither a notification nor progress for this many
    // waits in a row ends with STATUS_IO_TIMEOUT.
    unsigned stalledWaits = 30;
    // Called after every position read with the frames moved so far.
    std::function<void(uint64_t frames)> onPosition;
    // Called after every wake with the microseconds from the wake to the
    // end of its work (the position read and the buffer's copy).
    std::function<void(double microseconds)> onServiced;
};

struct StreamStats {
    uint64_t frames = 0;         // moved through the buffer so far
    uint64_t notifications = 0;  // events seen
    uint64_t positionReads = 0;
    uint64_t timeouts = 0;             // waits that ended without an event
    NTSTATUS status = STATUS_SUCCESS;  // the first failure, which ended the stream
    bool running = false;
};

// Converts between left-justified 32-bit samples and little-endian PCM of
// 2, 3 or 4 bytes.
void WriteSamples(const LONG* samples, size_t count, ULONG sampleBytes, PUCHAR out);
void ReadSamples(const UCHAR* in, size_t count, ULONG sampleBytes, LONG* samples);

class EngineStream {
public:
    EngineStream(Pin* pin, StreamSettings settings, RenderSource source, CaptureSink sink);
    ~EngineStream();  // stops
    EngineStream(const EngineStream&) = delete;
    EngineStream& operator=(const EngineStream&) = delete;

    // Buffer, event, ACQUIRE, the render buffer's first pass, PAUSE, RUN,
    // then the thread. The pin must be in STOP.
    NTSTATUS Start();
    // The thread ends; the pin goes back to STOP.
    NTSTATUS Stop();
    StreamStats Stats();
    // Waits until `frames` frames have moved or the stream ended.
    bool WaitForFrames(uint64_t frames, std::chrono::milliseconds timeout);
    ULONG FrameBytes() const { return settings_.channels * (settings_.bits / 8); }

private:
    void Run();
    NTSTATUS Service();
    void Render(ULONG offset, ULONG bytes);
    void Capture(ULONG offset, ULONG bytes);

    Pin* pin_;
    StreamSettings settings_;
    RenderSource source_;
    CaptureSink sink_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable progress_;
    StreamStats stats_;
    ULONG lastPosition_ = 0;  // bytes moved, modulo the buffer
    uint64_t written_ = 0;    // render: bytes written ahead
    uint64_t moved_ = 0;      // bytes the pin moved
    std::vector<LONG> samples_;
};

}  // namespace qtr5engine
