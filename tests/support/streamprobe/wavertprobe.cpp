#include "wavertprobe.h"

#include <simkm/machine.h>

#include <algorithm>
#include <cstring>
#include <future>

namespace qtr5tools {

namespace {

// The largest frame the probe writes or checks.
constexpr unsigned kMaxFrameBytes = 32 * 4;
// Render frames the engine writes per step before it tells the stream.
constexpr uint64_t kWriteStep = 256;
// Render frames already written that a new pattern leaves as they are while
// streaming, so the stream does not wait for the rewrite.
constexpr uint64_t kKeptFrames = 256;

}  // namespace

void SignalSample(uint64_t frame, unsigned channel, unsigned bytes, UCHAR* out) {
    uint64_t x = (frame << 6 | channel) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    bool zero = true;
    for (unsigned i = 0; i < bytes; i++) {
        out[i] = static_cast<UCHAR>(x >> (8 * i));
        zero = zero && out[i] == 0;
    }
    if (zero) out[0] = 1;
}

bool CarriesSignal(const UCHAR* frame, uint64_t signalFrame, unsigned channels, unsigned bytes) {
    for (unsigned c = 0; c < channels; c++) {
        UCHAR expected[4];
        SignalSample(signalFrame, c, bytes, expected);
        for (unsigned b = 0; b < bytes; b++)
            if (frame[c * bytes + b] != expected[b]) return false;
    }
    return true;
}

LONG ReadSample(const UCHAR* bytes, unsigned size) {
    uint32_t value = 0;
    for (unsigned i = 0; i < size; i++) value |= uint32_t{bytes[i]} << (8 * (4 - size + i));
    return static_cast<LONG>(value);
}

WaveRtProbe::WaveRtProbe() {
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
    KeInitializeEvent(&back_, NotificationEvent, FALSE);
    KeInitializeEvent(&more_, NotificationEvent, FALSE);
}

WaveRtProbe::~WaveRtProbe() {
    stopping_.store(true);
    wake_.fetch_add(1);
    wake_.notify_all();
    if (engine_.joinable()) engine_.join();
}

void WaveRtProbe::Prepare(unsigned renderChannels, unsigned renderBits, unsigned captureChannels, unsigned captureBits,
                          ULONG frames, uint64_t target, unsigned checkedChannels, bool checking) {
    std::lock_guard<std::mutex> guard(engineLock_);
    if (!engine_.joinable()) StartEngine();
    render_ = ProbeBuffer{std::vector<UCHAR>(size_t{frames} * renderChannels * (renderBits / 8)), 0, renderChannels,
                          renderBits / 8};
    capture_ = ProbeBuffer{std::vector<UCHAR>(size_t{frames} * captureChannels * (captureBits / 8)), 0, captureChannels,
                           captureBits / 8};
    silence_.assign(render_.bytes.size(), 0);
    discard_.assign(capture_.bytes.size(), 0);
    target_ = target;
    checked_ = checkedChannels;
    checking_ = checking;
    captureDiscarded_ = false;
    transferStart_ = TimePoint{};
    for (std::atomic<uint64_t>* counter :
         {&renderTaken_, &renderWritten_, &captureFilled_, &captureChecked_, &captureFrames_, &moreAt_, &renderFrames_,
          &renderResets_, &lateRenderFrames_, &lostCaptureFrames_, &timedTransfers_, &totalNanoseconds_,
          &maxNanoseconds_})
        counter->store(0);
    renderLimit_.store(frames);
    checkedFrames_ = 0;
    report_ = {};
    GenerateAhead();
    prepared_.fetch_add(1);
}

void WaveRtProbe::Attach(CAdapterCommon* adapter) {
    adapter_.store(adapter);
    adapter->SetWaveMiniport(this, NULL);
}

void WaveRtProbe::Detach() {
    CAdapterCommon* adapter = adapter_.exchange(nullptr);
    if (adapter != nullptr) adapter->SetWaveMiniport(NULL, this);
}

WaveRtReport WaveRtProbe::Report() {
    std::lock_guard<std::mutex> guard(engineLock_);
    CatchUp();
    WaveRtReport report = report_;
    report.renderFrames = renderFrames_.load();
    report.captureFrames = captureFrames_.load();
    report.renderResets = renderResets_.load();
    const uint64_t lost = lostCaptureFrames_.load();
    report.mismatches += lost;
    if (lost != 0 && report.firstMismatch < 0) report.firstMismatch = static_cast<int64_t>(checkedFrames_);
    report.lateFrames = lateRenderFrames_.load() + lost;
    report.timedTransfers = timedTransfers_.load();
    if (report.timedTransfers != 0)
        report.meanMicroseconds = static_cast<double>(totalNanoseconds_.load()) / 1000.0 / report.timedTransfers;
    report.maxMicroseconds = static_cast<double>(maxNanoseconds_.load()) / 1000.0;
    return report;
}

void WaveRtProbe::RenderConstant(std::vector<LONG> first, std::vector<LONG> second) {
    std::lock_guard<std::mutex> guard(engineLock_);
    first_ = std::move(first);
    second_ = std::move(second);
    Regenerate();
}

PKEVENT WaveRtProbe::CaptureMore(uint64_t frames) {
    KeClearEvent(&more_);
    moreAt_.store(captureFrames_.load() + frames);
    return &more_;
}

void WaveRtProbe::GateCapture(std::function<void()> gate) {
    std::lock_guard<std::mutex> guard(gateLock_);
    gate_ = std::move(gate);
    gatePending_.store(static_cast<bool>(gate_));
}

STDMETHODIMP_(NTSTATUS) WaveRtProbe::QueryInterface(REFIID, PVOID* Interface) {
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) WaveRtProbe::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    *Description = NULL;
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) WaveRtProbe::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) WaveRtProbe::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT) { return STATUS_NOT_SUPPORTED; }

STDMETHODIMP_(NTSTATUS) WaveRtProbe::NewStream(PMINIPORTWAVERTSTREAM*, PPORTWAVERTSTREAM, ULONG, BOOLEAN,
                                               PKSDATAFORMAT) {
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) WaveRtProbe::GetDeviceDescription(PDEVICE_DESCRIPTION) { return STATUS_NOT_SUPPORTED; }

STDMETHODIMP_(NTSTATUS) WaveRtProbe::UnregisterSubdevice(PDEVICE_OBJECT) { return STATUS_NOT_SUPPORTED; }

// --- The stream's part, in the engine's callbacks ---

STDMETHODIMP_(VOID) WaveRtProbe::OnRenderProgress(BOOLEAN Capture, ULONG Bytes, ULONG) {
    (void)prepared_.load();
    if (!Capture) {
        RenderProgress(Bytes);
        return;
    }
    if (gatePending_.load()) {
        std::function<void()> gate;
        {
            std::lock_guard<std::mutex> guard(gateLock_);
            gate.swap(gate_);
            gatePending_.store(false);
        }
        if (gate) gate();
    }
    CaptureProgress(Bytes);
}

// The buffer holds the signal by frame number, so the frames after a reset
// follow on as before it.
STDMETHODIMP_(VOID) WaveRtProbe::ResetRenderPosition(ULONG) { renderResets_.fetch_add(1); }

STDMETHODIMP_(VOID) WaveRtProbe::OnDataMoved(BOOLEAN Capture, ULONG Bytes) {
    (void)prepared_.load();
    if (Capture) transferStart_ = std::chrono::steady_clock::now();
    ProbeBuffer& buffer = Capture ? capture_ : render_;
    if (buffer.bytes.empty() || Bytes == 0 || adapter_.load() == nullptr) return;
    if (Capture) {
        MoveCapture(Bytes);
    } else {
        MoveRender(Bytes);
    }
}

void WaveRtProbe::Queue(BOOLEAN capture, PUCHAR data, ULONG length) {
    CAdapterCommon* adapter = adapter_.load();
    if (adapter == nullptr) return;
    if (capture) {
        adapter->QueueCaptureRegion(data, length);
    } else {
        adapter->QueueRenderRegion(data, length);
    }
}

// As the WaveRT stream queues: from its position, split at the end.
void WaveRtProbe::QueueCyclic(BOOLEAN capture, ProbeBuffer& buffer, ULONG position, ULONG bytes) {
    const ULONG size = static_cast<ULONG>(buffer.bytes.size());
    const ULONG first = bytes < size - position ? bytes : size - position;
    Queue(capture, buffer.bytes.data() + position, first);
    if (first < bytes) Queue(capture, buffer.bytes.data(), bytes - first);
}

void WaveRtProbe::QueueScratch(BOOLEAN capture, std::vector<UCHAR>& scratch, ULONG bytes) {
    const ULONG size = static_cast<ULONG>(scratch.size());
    for (ULONG queued = 0; queued < bytes; queued += size)
        Queue(capture, scratch.data(), std::min(size, bytes - queued));
}

// The stream takes its next frames from the buffer where the engine has
// written them, frame n of the signal at buffer frame n modulo its size, so
// they follow on in order whatever the stream's position does, as they did
// when written just in time; frames the engine has not written yet are played
// as silence. The frames are claimed before the engine's progress is read,
// and the engine rewrites frames only after withdrawing them and reading the
// claim, so one of the two always sees the other.
void WaveRtProbe::MoveRender(ULONG bytes) {
    const unsigned frameBytes = render_.FrameBytes();
    const uint64_t frames = frameBytes != 0 ? bytes / frameBytes : 0;
    const uint64_t taken = renderTaken_.load(std::memory_order_relaxed);
    const ULONG size = static_cast<ULONG>(render_.bytes.size());
    const ULONG position = frameBytes != 0 ? static_cast<ULONG>(taken * frameBytes % size) : 0;
    renderTaken_.store(taken + frames);
    if (!checking_ || frameBytes == 0 || renderWritten_.load() >= taken + frames) {
        renderFrames_.fetch_add(frames);
        QueueCyclic(FALSE, render_, position, bytes);
    } else {
        lateRenderFrames_.fetch_add(frames);
        QueueScratch(FALSE, silence_, bytes);
    }
}

void WaveRtProbe::RenderProgress(ULONG bytes) {
    UNREFERENCED_PARAMETER(bytes);
    TimeTransfer();
    // Nothing is in flight now: the engine may write a whole buffer ahead.
    const unsigned frameBytes = render_.FrameBytes();
    if (render_.bytes.empty() || frameBytes == 0) return;
    renderLimit_.store(renderTaken_.load(std::memory_order_relaxed) + render_.bytes.size() / frameBytes);
    Wake();
}

// The engine fills the stretch after the frames it has not checked yet; one
// that would overwrite them goes to the discard buffer instead, and its
// frames count as lost.
void WaveRtProbe::MoveCapture(ULONG bytes) {
    const ULONG size = static_cast<ULONG>(capture_.bytes.size());
    const uint64_t filled = captureFilled_.load(std::memory_order_relaxed);
    captureDiscarded_ = checking_ && filled + bytes - captureChecked_.load() > size;
    if (captureDiscarded_) {
        QueueScratch(TRUE, discard_, bytes);
    } else {
        QueueCyclic(TRUE, capture_, static_cast<ULONG>(filled % size), bytes);
    }
}

void WaveRtProbe::CaptureProgress(ULONG bytes) {
    const unsigned frameBytes = capture_.FrameBytes();
    if (capture_.bytes.empty() || frameBytes == 0 || frameBytes > kMaxFrameBytes) return;
    const uint64_t frames = bytes / frameBytes;
    const uint64_t before = captureFrames_.load(std::memory_order_relaxed);
    captureFrames_.store(before + frames);
    const uint64_t more = moreAt_.load();
    if (before < more && before + frames >= more) KeSetEvent(&more_, IO_NO_INCREMENT, FALSE);
    if (captureDiscarded_) {
        lostCaptureFrames_.fetch_add(frames);
        captureDiscarded_ = false;
    } else {
        captureFilled_.store(captureFilled_.load(std::memory_order_relaxed) + bytes);
    }
    Wake();
}

void WaveRtProbe::TimeTransfer() {
    if (transferStart_ == TimePoint{}) return;
    const auto elapsed = std::chrono::steady_clock::now() - transferStart_;
    transferStart_ = TimePoint{};
    const uint64_t nanoseconds = static_cast<uint64_t>(std::chrono::nanoseconds(elapsed).count());
    timedTransfers_.fetch_add(1);
    totalNanoseconds_.fetch_add(nanoseconds);
    if (nanoseconds > maxNanoseconds_.load(std::memory_order_relaxed)) maxNanoseconds_.store(nanoseconds);
}

void WaveRtProbe::Wake() {
    wake_.fetch_add(1);
    wake_.notify_one();
}

// --- The audio engine's part ---

// Started by the first Prepare, on the running machine: the thread is raised
// above ordinary programs where the machine's threads are, as the audio
// engine's thread is on Windows, before Prepare goes on.
void WaveRtProbe::StartEngine() {
    std::promise<void> raised;
    std::future<void> started = raised.get_future();
    engine_ = std::thread([this, &raised] {
        simkm::RaiseMachineThread();
        raised.set_value();
        EngineLoop();
    });
    started.wait();
}

void WaveRtProbe::EngineLoop() {
    while (!stopping_.load()) {
        const uint32_t seen = wake_.load();
        {
            std::lock_guard<std::mutex> guard(engineLock_);
            CatchUp();
        }
        wake_.wait(seen);
    }
}

void WaveRtProbe::CatchUp() {
    GenerateAhead();
    CheckCaptured();
}

// Writes from the frames written (or the stream's, if it went past them) up
// to the limit, telling the stream step by step.
void WaveRtProbe::GenerateAhead() {
    const unsigned frameBytes = render_.FrameBytes();
    if (!checking_ || frameBytes == 0 || frameBytes > kMaxFrameBytes || render_.bytes.empty()) return;
    const uint64_t bufferFrames = render_.bytes.size() / frameBytes;
    uint64_t frame = std::max(renderWritten_.load(), renderTaken_.load());
    const uint64_t limit = renderLimit_.load();
    while (frame < limit) {
        const uint64_t end = std::min(limit, frame + kWriteStep);
        for (; frame < end; frame++) WriteRenderFrame(frame, render_.bytes.data() + frame % bufferFrames * frameBytes);
        renderWritten_.store(frame);
    }
}

void WaveRtProbe::WriteRenderFrame(uint64_t frame, UCHAR* out) const {
    std::memset(out, 0, render_.FrameBytes());
    for (unsigned c = 0; c < render_.channels && c < 32; c++) {
        UCHAR* sample = out + c * render_.sampleBytes;
        if (first_.empty()) {
            SignalSample(frame, c, render_.sampleBytes, sample);
        } else {
            for (unsigned b = 0; b < render_.sampleBytes && b < 4; b++)
                sample[b] = static_cast<UCHAR>(static_cast<uint32_t>(first_[c % first_.size()]) >> (8 * b));
        }
    }
}

// A new pattern: the frames after the few the stream is about to take are
// withdrawn, and written again from the stream's claim on.
void WaveRtProbe::Regenerate() {
    const uint64_t taken = renderTaken_.load();
    const uint64_t kept = taken == 0 ? 0 : std::min(renderWritten_.load(), taken + kKeptFrames);
    renderWritten_.store(kept);
    GenerateAhead();
}

void WaveRtProbe::CheckCaptured() {
    const unsigned frameBytes = capture_.FrameBytes();
    const size_t size = capture_.bytes.size();
    if (size == 0 || frameBytes == 0 || frameBytes > kMaxFrameBytes) return;
    const uint64_t filled = captureFilled_.load();
    uint64_t at = captureChecked_.load(std::memory_order_relaxed);
    if (checking_) {
        for (; at + frameBytes <= filled; at += frameBytes) Check(capture_.bytes.data() + at % size, checkedFrames_++);
    } else {
        at = filled;
    }
    captureChecked_.store(at);
}

void WaveRtProbe::Check(const UCHAR* frame, uint64_t index) {
    const unsigned frameBytes = capture_.FrameBytes();
    bool silent = true;
    for (unsigned b = 0; b < frameBytes; b++) silent = silent && frame[b] == 0;
    if (!first_.empty()) {
        Tally(frame, silent, index);
        return;
    }
    if (report_.delay < 0) {
        if (silent) return;
        report_.delay = static_cast<int64_t>(index);
        KeSetEvent(&back_, IO_NO_INCREMENT, FALSE);
    }
    if (!CarriesSignal(frame, index - static_cast<uint64_t>(report_.delay), checked_, capture_.sampleBytes)) {
        if (report_.firstMismatch < 0) report_.firstMismatch = static_cast<int64_t>(index);
        report_.mismatches++;
    }
    if (++report_.verifiedFrames == target_) KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
}

void WaveRtProbe::Tally(const UCHAR* frame, bool silent, uint64_t index) {
    if (silent) {
        report_.silentFrames++;
        return;
    }
    auto carries = [&](const std::vector<LONG>& pattern) {
        for (unsigned c = 0; c < checked_; c++)
            if (ReadSample(frame + c * capture_.sampleBytes, capture_.sampleBytes) != pattern[c % pattern.size()])
                return false;
        return true;
    };
    if (carries(first_)) {
        report_.firstPatternFrames++;
    } else if (!second_.empty() && carries(second_)) {
        report_.secondPatternFrames++;
    } else {
        report_.otherFrames++;
    }
    if (report_.delay < 0) {
        report_.delay = static_cast<int64_t>(index);
        KeSetEvent(&back_, IO_NO_INCREMENT, FALSE);
    }
}

}  // namespace qtr5tools
