#include "wavertprobe.h"

namespace qtr5tools {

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

void WaveRtProbe::Prepare(unsigned renderChannels, unsigned renderBits, unsigned captureChannels, unsigned captureBits,
                          ULONG frames, uint64_t target, unsigned checkedChannels, bool checking) {
    std::lock_guard<std::mutex> guard(lock_);
    render_ = ProbeBuffer{std::vector<UCHAR>(size_t{frames} * renderChannels * (renderBits / 8)), 0, renderChannels,
                          renderBits / 8};
    capture_ = ProbeBuffer{std::vector<UCHAR>(size_t{frames} * captureChannels * (captureBits / 8)), 0, captureChannels,
                           captureBits / 8};
    target_ = target;
    checked_ = checkedChannels;
    checking_ = checking;
    totalMicroseconds_ = 0;
    report_ = {};
}

void WaveRtProbe::Attach(CAdapterCommon* adapter) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        adapter_ = adapter;
    }
    adapter->SetWaveMiniport(this, NULL);
}

void WaveRtProbe::Detach() {
    CAdapterCommon* adapter;
    {
        std::lock_guard<std::mutex> guard(lock_);
        adapter = adapter_;
        adapter_ = nullptr;
    }
    if (adapter != nullptr) adapter->SetWaveMiniport(NULL, this);
}

WaveRtReport WaveRtProbe::Report() {
    std::lock_guard<std::mutex> guard(lock_);
    WaveRtReport report = report_;
    if (report.timedTransfers != 0) report.meanMicroseconds = totalMicroseconds_ / report.timedTransfers;
    return report;
}

void WaveRtProbe::RenderConstant(std::vector<LONG> first, std::vector<LONG> second) {
    std::lock_guard<std::mutex> guard(lock_);
    first_ = std::move(first);
    second_ = std::move(second);
}

PKEVENT WaveRtProbe::CaptureMore(uint64_t frames) {
    std::lock_guard<std::mutex> guard(lock_);
    KeClearEvent(&more_);
    moreAt_ = report_.captureFrames + frames;
    return &more_;
}

void WaveRtProbe::GateCapture(std::function<void()> gate) {
    std::lock_guard<std::mutex> guard(lock_);
    gate_ = std::move(gate);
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

STDMETHODIMP_(VOID) WaveRtProbe::OnRenderProgress(BOOLEAN Capture, ULONG Bytes, ULONG) {
    if (Capture) {
        std::function<void()> gate;
        {
            std::lock_guard<std::mutex> guard(lock_);
            gate.swap(gate_);
        }
        if (gate) gate();
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (Capture) {
        Check(Bytes);
    } else {
        TimeTransfer();
    }
    ProbeBuffer& buffer = Capture ? capture_ : render_;
    if (!buffer.bytes.empty()) buffer.position = static_cast<ULONG>((buffer.position + Bytes) % buffer.bytes.size());
}

STDMETHODIMP_(VOID) WaveRtProbe::ResetRenderPosition(ULONG) {
    std::lock_guard<std::mutex> guard(lock_);
    render_.position = 0;
    report_.renderResets++;
}

STDMETHODIMP_(VOID) WaveRtProbe::OnDataMoved(BOOLEAN Capture, ULONG Bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    if (Capture) transferStart_ = std::chrono::steady_clock::now();
    ProbeBuffer& buffer = Capture ? capture_ : render_;
    if (buffer.bytes.empty() || Bytes == 0 || adapter_ == nullptr) return;
    if (!Capture) Generate(Bytes);
    // As the WaveRT stream queues: from its position, split at the end.
    const ULONG size = static_cast<ULONG>(buffer.bytes.size());
    const ULONG first = Bytes < size - buffer.position ? Bytes : size - buffer.position;
    Queue(Capture, buffer.bytes.data() + buffer.position, first);
    if (first < Bytes) Queue(Capture, buffer.bytes.data(), Bytes - first);
}

void WaveRtProbe::Queue(BOOLEAN capture, PUCHAR data, ULONG length) {
    if (capture) {
        adapter_->QueueCaptureRegion(data, length);
    } else {
        adapter_->QueueRenderRegion(data, length);
    }
}

void WaveRtProbe::TimeTransfer() {
    if (transferStart_ == TimePoint{}) return;
    const double microseconds =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - transferStart_).count();
    transferStart_ = TimePoint{};
    report_.timedTransfers++;
    totalMicroseconds_ += microseconds;
    if (microseconds > report_.maxMicroseconds) report_.maxMicroseconds = microseconds;
}

void WaveRtProbe::Generate(ULONG bytes) {
    const unsigned frameBytes = render_.FrameBytes();
    const size_t size = render_.bytes.size();
    if (!checking_) {
        report_.renderFrames += bytes / frameBytes;
        return;
    }
    for (ULONG done = 0; done + frameBytes <= bytes; done += frameBytes) {
        UCHAR frame[32 * 4] = {};
        for (unsigned c = 0; c < render_.channels && c < 32; c++) {
            UCHAR* sample = frame + c * render_.sampleBytes;
            if (first_.empty()) {
                SignalSample(report_.renderFrames, c, render_.sampleBytes, sample);
            } else {
                for (unsigned b = 0; b < render_.sampleBytes && b < 4; b++)
                    sample[b] = static_cast<UCHAR>(static_cast<uint32_t>(first_[c % first_.size()]) >> (8 * b));
            }
        }
        report_.renderFrames++;
        const size_t at = (render_.position + done) % size;
        for (unsigned b = 0; b < frameBytes; b++) render_.bytes[(at + b) % size] = frame[b];
    }
}

void WaveRtProbe::Check(ULONG bytes) {
    const unsigned frameBytes = capture_.FrameBytes();
    const unsigned s = capture_.sampleBytes;
    const size_t size = capture_.bytes.size();
    if (size == 0 || frameBytes == 0 || frameBytes > 32 * 4) return;
    for (ULONG done = 0; done + frameBytes <= bytes; done += frameBytes) {
        const uint64_t g = report_.captureFrames++;
        if (report_.captureFrames == moreAt_) KeSetEvent(&more_, IO_NO_INCREMENT, FALSE);
        if (!checking_) continue;
        const size_t at = (capture_.position + done) % size;
        UCHAR frame[32 * 4];
        bool silent = true;
        for (unsigned b = 0; b < frameBytes; b++) {
            frame[b] = capture_.bytes[(at + b) % size];
            silent = silent && frame[b] == 0;
        }
        if (!first_.empty()) {
            Tally(frame, silent);
            continue;
        }
        if (report_.delay < 0) {
            if (silent) continue;
            report_.delay = static_cast<int64_t>(g);
            KeSetEvent(&back_, IO_NO_INCREMENT, FALSE);
        }
        if (!CarriesSignal(frame, g - static_cast<uint64_t>(report_.delay), checked_, s)) {
            if (report_.firstMismatch < 0) report_.firstMismatch = static_cast<int64_t>(g);
            report_.mismatches++;
        }
        if (++report_.verifiedFrames == target_) KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
    }
}

void WaveRtProbe::Tally(const UCHAR* frame, bool silent) {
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
        report_.delay = static_cast<int64_t>(report_.captureFrames - 1);
        KeSetEvent(&back_, IO_NO_INCREMENT, FALSE);
    }
}

}  // namespace qtr5tools
