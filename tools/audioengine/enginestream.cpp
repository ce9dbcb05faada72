/*
 * Keeps a pin's cyclic buffer moving from a worker thread. Start prepares the pin and launches
 * Run, which waits for the pin's event and calls Service; that turns the reported position into a
 * byte count and hands it to Render or Capture. The byte counters and samples_ are used by Start
 * before the thread exists and by the worker afterwards, so they need no lock. stats_ is shared
 * with callers and is touched only under lock_.
 */
#include "enginestream.h"

#include <string.h>

#include <chrono>

#if defined(__SANITIZE_THREAD__)
// The cyclic buffer is memory the engine and the device side share without
// synchronisation by design, as a buffer a device reaches by DMA: what the
// engine reads and writes there is not recorded.
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#define SHARED_BUFFER_BEGIN()                     \
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__); \
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__)
#define SHARED_BUFFER_END()                      \
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__); \
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#else
#define SHARED_BUFFER_BEGIN()
#define SHARED_BUFFER_END()
#endif

namespace qtr5engine {

// Keeps the top sampleBytes bytes of each sample, lowest first, and drops the rest without
// rounding. With 2 bytes, 0x12345678 is shifted by 16 and 24 and gives 34 12. sampleBytes must not
// exceed 4, or the shift wraps.
void WriteSamples(const LONG* samples, size_t count, ULONG sampleBytes, PUCHAR out) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t value = static_cast<uint32_t>(samples[i]);
        for (ULONG b = 0; b < sampleBytes; ++b)
            out[i * sampleBytes + b] = static_cast<UCHAR>(value >> (8 * (4 - sampleBytes + b)));
    }
}

// The reverse of WriteSamples: the missing low bytes become zero, so 34 12 reads as 0x12340000.
// The top byte lands in the sign bits, which keeps negative samples negative.
void ReadSamples(const UCHAR* in, size_t count, ULONG sampleBytes, LONG* samples) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        for (ULONG b = 0; b < sampleBytes; ++b)
            value |= uint32_t{in[i * sampleBytes + b]} << (8 * (4 - sampleBytes + b));
        samples[i] = static_cast<LONG>(value);
    }
}

EngineStream::EngineStream(Pin* pin, StreamSettings settings, RenderSource source, CaptureSink sink)
    : pin_(pin), settings_(settings), source_(std::move(source)), sink_(std::move(sink)) {}

// The thread must be joined before its members go away. Stop also sends a request to the pin, so
// the Pin has to outlive the stream.
EngineStream::~EngineStream() { Stop(); }

NTSTATUS EngineStream::Start() {
    const ULONG frameBytes = FrameBytes();
    // frameBytes is 0 without channels or with fewer than 8 bits, and it is a divisor below. Two
    // frames are the least that two notifications per pass can divide.
    if (frameBytes == 0 || settings_.bufferFrames < 2) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = pin_->AllocateBuffer(settings_.bufferFrames * frameBytes, 2);
    if (NT_SUCCESS(status)) status = pin_->RegisterNotificationEvent();
    if (NT_SUCCESS(status)) status = pin_->SetState(KSSTATE_ACQUIRE);
    if (!NT_SUCCESS(status)) return status;
    // Cuts a partial frame off the end: 4096 bytes with 6-byte frames are used as 4092. Service,
    // Render and Capture compute the same size and must stay in step.
    const ULONG size = pin_->BufferSize() - pin_->BufferSize() % frameBytes;
    if (!settings_.capture) {
        Render(0, size);  // the whole first pass before the stream runs
        written_ = size;
    }
    status = pin_->SetState(KSSTATE_PAUSE);
    if (NT_SUCCESS(status)) status = pin_->SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) {
        pin_->SetState(KSSTATE_STOP);
        return status;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // Set before the thread starts; otherwise it could overwrite the false of a run that ended
        // at once.
        stats_.running = true;
    }
    thread_ = std::thread([this] { Run(); });
    return STATUS_SUCCESS;
}

// May be called again: the join is skipped and STOP is sent once more. stop_ is never cleared, so
// an object streams only once. Not to be called on the worker, which cannot join itself.
NTSTATUS EngineStream::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        // Wakes the worker at once instead of after the rest of its wait. stop_ is already set, so
        // the worker sees it on waking.
        if (pin_->Event()) KeSetEvent(pin_->Event(), IO_NO_INCREMENT, FALSE);
        thread_.join();
    }
    return pin_->SetState(KSSTATE_STOP);
}

StreamStats EngineStream::Stats() {
    std::lock_guard<std::mutex> g(lock_);
    return stats_;
}

bool EngineStream::WaitForFrames(uint64_t frames, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(lock_);
    // The wait also ends when the stream does, so the count is checked again: an ended stream
    // still returns true if it got far enough.
    return progress_.wait_for(g, timeout, [&] { return stats_.frames >= frames || !stats_.running; }) &&
           stats_.frames >= frames;
}

void EngineStream::Run() {
    unsigned stalled = 0;
    NTSTATUS failure = STATUS_SUCCESS;
    while (!stop_) {
        LARGE_INTEGER timeout;
        // Negative means relative, in units of 100 ns: 2000 ms becomes -20000000.
        timeout.QuadPart = -settings_.waitMilliseconds * 10000;
        const bool signalled =
            KeWaitForSingleObject(pin_->Event(), Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
        // The signal from Stop is not a notification, so it is neither counted nor serviced.
        if (stop_) break;
        const auto woke = std::chrono::steady_clock::now();
        const uint64_t before = moved_;
        NTSTATUS status = Service();
        if (settings_.onServiced)
            settings_.onServiced(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - woke).count());
        {
            std::lock_guard<std::mutex> g(lock_);
            stats_.notifications += signalled ? 1 : 0;
            stats_.timeouts += signalled ? 0 : 1;
        }
        if (!NT_SUCCESS(status)) {
            failure = status;
            break;
        }
        // Only a timeout without movement counts. With the defaults, 30 such waits of 2000 ms end
        // the stream after about a minute.
        stalled = signalled || moved_ != before ? 0 : stalled + 1;
        if (stalled >= settings_.stalledWaits) {
            failure = STATUS_IO_TIMEOUT;
            break;
        }
    }
    std::lock_guard<std::mutex> g(lock_);
    stats_.status = failure;
    stats_.running = false;
    progress_.notify_all();
}

// The bytes the pin moved since the last look: its position names the last
// byte moved, the buffer's end before anything moved.
NTSTATUS EngineStream::Service() {
    KSAUDIO_POSITION position = {};
    NTSTATUS status = pin_->GetPosition(&position);
    if (!NT_SUCCESS(status)) return status;
    const ULONG frameBytes = FrameBytes();
    const ULONG size = pin_->BufferSize() - pin_->BufferSize() % frameBytes;
    // One past the last byte moved. With 3840 bytes, offset 3839 gives 0 and offset 1919 gives
    // 1920.
    const ULONG now = static_cast<ULONG>((position.PlayOffset + 1) % size);
    // Adding size keeps the unsigned difference from wrapping: from 2400 to 480 in 3840 bytes is
    // 1920. A full pass would look like 0, so the position must be read at least once per pass.
    const ULONG delta = (now + size - lastPosition_) % size;
    const ULONG at = lastPosition_;
    lastPosition_ = now;
    moved_ += delta;
    if (settings_.capture) {
        Capture(at, delta);
    } else {
        // Everything moved is written again: the buffer stays one pass ahead.
        const ULONG free = static_cast<ULONG>(moved_ + size - written_);
        Render(static_cast<ULONG>(written_ % size), free);
        written_ += free;
    }
    // Called without lock_, so the callback may call Stats(), which still shows the previous frame
    // count.
    if (settings_.onPosition) settings_.onPosition(moved_ / frameBytes);
    std::lock_guard<std::mutex> g(lock_);
    stats_.positionReads++;
    stats_.frames = moved_ / frameBytes;
    progress_.notify_all();
    return STATUS_SUCCESS;
}

// Numbers its frames from written_, so callers advance written_ afterwards. offset and bytes are
// expected to be whole frames.
void EngineStream::Render(ULONG offset, ULONG bytes) {
    const ULONG frameBytes = FrameBytes();
    const ULONG size = pin_->BufferSize() - pin_->BufferSize() % frameBytes;
    const ULONG sampleBytes = settings_.bits / 8;
    uint64_t frame = written_ / frameBytes;
    while (bytes != 0) {
        // Stops at the buffer's end and wraps: 1920 bytes at 2880 of 3840 become 960 there and 960
        // at offset 0.
        const ULONG run = bytes < size - offset ? bytes : size - offset;
        const ULONG frames = run / frameBytes;
        // Zeroed first, so without a source the pin plays silence.
        samples_.assign(static_cast<size_t>(frames) * settings_.channels, 0);
        if (source_) source_(frame, frames, samples_.data());
        SHARED_BUFFER_BEGIN();
        WriteSamples(samples_.data(), samples_.size(), sampleBytes, pin_->Buffer() + offset);
        SHARED_BUFFER_END();
        frame += frames;
        bytes -= run;
        offset = (offset + run) % size;
    }
}

void EngineStream::Capture(ULONG offset, ULONG bytes) {
    const ULONG frameBytes = FrameBytes();
    const ULONG size = pin_->BufferSize() - pin_->BufferSize() % frameBytes;
    const ULONG sampleBytes = settings_.bits / 8;
    // Service has already added these bytes to moved_, so they are taken off to find the first
    // frame.
    uint64_t frame = (moved_ - bytes) / frameBytes;
    while (bytes != 0) {
        const ULONG run = bytes < size - offset ? bytes : size - offset;
        const ULONG frames = run / frameBytes;
        samples_.resize(static_cast<size_t>(frames) * settings_.channels);
        SHARED_BUFFER_BEGIN();
        ReadSamples(pin_->Buffer() + offset, samples_.size(), sampleBytes, samples_.data());
        SHARED_BUFFER_END();
        // Runs after SHARED_BUFFER_END, so the sink's own memory accesses are still recorded.
        if (sink_) sink_(frame, frames, samples_.data());
        frame += frames;
        bytes -= run;
        offset = (offset + run) % size;
    }
}

}  // namespace qtr5engine
