// The streaming engine on a booted machine: the driver loaded through PnP on
// a plugged unit (padded packets, loopback), and a stand-in for the WaveRT
// miniport that the engine calls back. The stand-in behaves as the WaveRT
// stream does: it queues the next stretch of its cyclic buffers when the
// engine says data moves, and advances its positions when the engine reports
// progress. Its render buffer is written just in time with a known signal;
// its capture buffer is checked frame by frame against that signal as it is
// filled, at the delay the first signal frame came back with.
#pragma once

#include "adaptercommon.h"
#include "drivermachine.h"
#include "miniportwavert.h"

#include <mmreg.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace streamingtest {

using adaptertest::DriverMachine;
using qtr5sim::Speed;
using qtr5sim::UnitConfig;

// Waits that a slow machine still meets: tens of seconds.
constexpr LONGLONG kLongWait = -60LL * 1000 * 1000 * 10;

// The unit's clock runs slower than real time, so that a loaded machine, or
// one slowed by sanitizers, still gives the streaming threads and DPCs the
// margins that the engine is built for.
#ifdef QTR5_SANITIZED
constexpr double kUnitTimeScale = 1.0 / 16;
#else
constexpr double kUnitTimeScale = 1.0 / 4;
#endif

inline bool WaitFor(PKEVENT event, LONGLONG timeout = kLongWait) {
    LARGE_INTEGER due;
    due.QuadPart = timeout;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &due) == STATUS_SUCCESS;
}

// The test signal: every frame and channel differ, no sample is zero.
inline void SignalSample(uint64_t frame, unsigned channel, unsigned bytes, UCHAR* out) {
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

inline LONG ReadSample(const UCHAR* bytes, unsigned size) {
    uint32_t value = 0;
    for (unsigned i = 0; i < size; i++) value |= uint32_t{bytes[i]} << (8 * (4 - size + i));
    return static_cast<LONG>(value);
}

// What the stand-in saw; read by the test once the streams are stopped.
struct WaveRtReport {
    uint64_t renderFrames = 0;     // written into the render buffer
    uint64_t captureFrames = 0;    // filled by the engine
    uint64_t verifiedFrames = 0;   // checked after the signal came back
    uint64_t mismatches = 0;
    int64_t firstMismatch = -1;    // capture frame
    int64_t delay = -1;            // capture frame of render frame 0
    uint64_t renderResets = 0;
    // Frames of constant patterns (see FakeWaveRt::RenderConstant).
    uint64_t silentFrames = 0;
    uint64_t firstPatternFrames = 0;
    uint64_t secondPatternFrames = 0;
    uint64_t otherFrames = 0;
};

// One direction's cyclic buffer, its format and its position.
struct FakeBuffer {
    std::vector<UCHAR> bytes;
    ULONG position = 0;
    unsigned channels = 0;
    unsigned sampleBytes = 0;
    unsigned FrameBytes() const { return channels * sampleBytes; }
};

class FakeWaveRt final : public IMiniportWaveRTPrivate {
public:
    FakeWaveRt() {
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        KeInitializeEvent(&back_, NotificationEvent, FALSE);
        KeInitializeEvent(&more_, NotificationEvent, FALSE);
    }

    // Buffers of `frames` frames; the capture is checked until `target`
    // frames after the signal's return were verified. Checked channels are
    // those both formats and the device carry.
    void Prepare(unsigned renderChannels, unsigned renderBits, unsigned captureChannels, unsigned captureBits,
                 ULONG frames, uint64_t target, unsigned checkedChannels) {
        std::lock_guard<std::mutex> guard(lock_);
        render_ = FakeBuffer{std::vector<UCHAR>(size_t{frames} * renderChannels * renderBits / 8), 0, renderChannels,
                             renderBits / 8};
        capture_ = FakeBuffer{std::vector<UCHAR>(size_t{frames} * captureChannels * captureBits / 8), 0,
                              captureChannels, captureBits / 8};
        target_ = target;
        checked_ = checkedChannels;
        report_ = {};
    }
    void Attach(CAdapterCommon* adapter) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            adapter_ = adapter;
        }
        adapter->SetWaveMiniport(this, NULL);
    }
    void Detach() {
        CAdapterCommon* adapter;
        {
            std::lock_guard<std::mutex> guard(lock_);
            adapter = adapter_;
            adapter_ = nullptr;
        }
        if (adapter != nullptr) adapter->SetWaveMiniport(NULL, this);
    }
    PKEVENT Done() { return &done_; }
    PKEVENT SignalBack() { return &back_; }
    WaveRtReport Report() {
        std::lock_guard<std::mutex> guard(lock_);
        return report_;
    }
    // Renders constant 32-bit samples, one per channel, instead of the
    // signal; captured frames are then counted by which pattern they carry.
    void RenderConstant(std::vector<LONG> first, std::vector<LONG> second) {
        std::lock_guard<std::mutex> guard(lock_);
        first_ = std::move(first);
        second_ = std::move(second);
    }
    // Set once `frames` more frames have been captured from now.
    PKEVENT CaptureMore(uint64_t frames) {
        std::lock_guard<std::mutex> guard(lock_);
        KeClearEvent(&more_);
        moreAt_ = report_.captureFrames + frames;
        return &more_;
    }
    // Runs once in the capture DPC, at the next capture progress report,
    // outside the stand-in's lock.
    void GateCapture(std::function<void()> gate) {
        std::lock_guard<std::mutex> guard(lock_);
        gate_ = std::move(gate);
    }

    // IUnknown: the stand-in lives on the test's stack.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // IMiniport, IMiniportWaveRT: not the port's miniport.
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
        *Description = NULL;
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM*, PPORTWAVERTSTREAM, ULONG, BOOLEAN, PKSDATAFORMAT) override {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION) override { return STATUS_NOT_SUPPORTED; }
    // IMiniportWaveRTPrivate
    STDMETHODIMP_(VOID) SnapshotPosition(BOOLEAN) override {}
    STDMETHODIMP_(VOID) DoNothing() override {}
    STDMETHODIMP_(VOID) OnRenderProgress(BOOLEAN Capture, ULONG Bytes, ULONG) override {
        if (Capture) {
            std::function<void()> gate;
            {
                std::lock_guard<std::mutex> guard(lock_);
                gate.swap(gate_);
            }
            if (gate) gate();
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (Capture) Check(Bytes);
        FakeBuffer& buffer = Capture ? capture_ : render_;
        if (!buffer.bytes.empty()) buffer.position = (buffer.position + Bytes) % buffer.bytes.size();
    }
    STDMETHODIMP_(VOID) ResetRenderPosition(ULONG) override {
        std::lock_guard<std::mutex> guard(lock_);
        render_.position = 0;
        report_.renderResets++;
    }
    STDMETHODIMP_(VOID) OnDataMoved(BOOLEAN Capture, ULONG Bytes) override {
        std::lock_guard<std::mutex> guard(lock_);
        FakeBuffer& buffer = Capture ? capture_ : render_;
        if (buffer.bytes.empty() || Bytes == 0 || adapter_ == nullptr) return;
        if (!Capture) Generate(Bytes);
        // As the WaveRT stream queues: from its position, split at the end.
        const ULONG size = static_cast<ULONG>(buffer.bytes.size());
        const ULONG first = Bytes < size - buffer.position ? Bytes : size - buffer.position;
        Queue(Capture, buffer.bytes.data() + buffer.position, first);
        if (first < Bytes) Queue(Capture, buffer.bytes.data(), Bytes - first);
    }
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT) override { return STATUS_NOT_SUPPORTED; }

private:
    void Queue(BOOLEAN capture, PUCHAR data, ULONG length) {
        if (capture) {
            adapter_->QueueCaptureRegion(data, length);
        } else {
            adapter_->QueueRenderRegion(data, length);
        }
    }

    void Generate(ULONG bytes) {
        const unsigned frameBytes = render_.FrameBytes();
        const size_t size = render_.bytes.size();
        for (ULONG done = 0; done + frameBytes <= bytes; done += frameBytes) {
            UCHAR frame[32 * 4] = {};
            for (unsigned c = 0; c < render_.channels; c++) {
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

    void Check(ULONG bytes) {
        const unsigned frameBytes = capture_.FrameBytes();
        const unsigned s = capture_.sampleBytes;
        const size_t size = capture_.bytes.size();
        if (size == 0 || frameBytes == 0) return;
        for (ULONG done = 0; done + frameBytes <= bytes; done += frameBytes) {
            const size_t at = (capture_.position + done) % size;
            UCHAR frame[32 * 4];
            for (unsigned b = 0; b < frameBytes; b++) frame[b] = capture_.bytes[(at + b) % size];
            const uint64_t g = report_.captureFrames++;
            if (report_.captureFrames == moreAt_) KeSetEvent(&more_, IO_NO_INCREMENT, FALSE);
            bool silent = true;
            for (unsigned b = 0; b < frameBytes; b++) silent = silent && frame[b] == 0;
            if (!first_.empty()) {
                Tally(frame, silent);
                continue;
            }
            if (report_.delay < 0) {
                if (silent) continue;
                report_.delay = static_cast<int64_t>(g);
                KeSetEvent(&back_, IO_NO_INCREMENT, FALSE);
            }
            const uint64_t f = g - static_cast<uint64_t>(report_.delay);
            bool same = true;
            for (unsigned c = 0; c < checked_; c++) {
                UCHAR expected[4];
                SignalSample(f, c, s, expected);
                for (unsigned b = 0; b < s; b++) same = same && frame[c * s + b] == expected[b];
            }
            if (!same) {
                if (report_.firstMismatch < 0) report_.firstMismatch = static_cast<int64_t>(g);
                report_.mismatches++;
            }
            if (++report_.verifiedFrames == target_) KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
        }
    }

    void Tally(const UCHAR* frame, bool silent) {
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

    std::mutex lock_;
    CAdapterCommon* adapter_ = nullptr;
    FakeBuffer render_;
    FakeBuffer capture_;
    uint64_t target_ = 0;
    unsigned checked_ = 0;
    std::vector<LONG> first_;
    std::vector<LONG> second_;
    uint64_t moreAt_ = 0;
    std::function<void()> gate_;
    WaveRtReport report_;
    KEVENT done_;
    KEVENT back_;
    KEVENT more_;
};

// A unit plugged at a rate, its driver started, the stand-in registered.
class StreamingUnit {
public:
    // Without the stand-in the port's own WaveRT miniport stays registered.
    explicit StreamingUnit(UnitConfig config, ULONG rate = 0, bool standIn = true) {
        config.padPackets = true;
        speed_ = config.speed;
        simkm::usb::PortOptions options;
        options.timeScale = kUnitTimeScale;
        if (rate != 0 && config.speed != Speed::Full) {
            // Plugged once to learn its device node, given the rate, plugged again.
            simkm::usb::PortId first = machine_.Plug(config, options);
            std::u16string instance = simkm::pnp::InstanceIdOf(machine_.Pdo(first));
            machine_.Unplug(first);
            DriverMachine::SetHardwareDword(instance, u"PublicSampleRate", rate);
        }
        port_ = machine_.Plug(config, options);
        adapter_ = DriverMachine::Adapter(machine_.Pdo(port_));
        if (adapter_ != nullptr && standIn) waveRt_.Attach(adapter_);
    }
    ~StreamingUnit() { waveRt_.Detach(); }

    // Surprise removal and removal of the unit; the adapter goes with it.
    void Unplug() {
        waveRt_.Detach();
        machine_.Unplug(port_);
        adapter_ = nullptr;
    }
    StreamingUnit(const StreamingUnit&) = delete;
    StreamingUnit& operator=(const StreamingUnit&) = delete;

    CAdapterCommon* Adapter() const { return adapter_; }
    FakeWaveRt& WaveRt() { return waveRt_; }
    qtr5sim::Qtr5Unit& Unit() { return machine_.Unit(port_); }
    DriverMachine& Machine() { return machine_; }
    simkm::usb::PortId Port() const { return port_; }
    Speed BusSpeed() const { return speed_; }
    ULONG Rate() const {
        ULONG rate = 0;
        adapter_->GetSampleRate(&rate);
        return rate;
    }
    // Frames one capture transfer carries.
    ULONG FramesPerTransfer() const { return adapter_->BytesToFrames(TRUE, adapter_->GetTransferBytes(TRUE)); }

    NTSTATUS Open(BOOLEAN capture, ULONG channels, ULONG bits) {
        return adapter_->SetStreamFormat(capture, WAVE_FORMAT_PCM, channels, bits, Rate());
    }

private:
    DriverMachine machine_;
    simkm::usb::PortId port_ = 0;
    Speed speed_ = Speed::Super;
    CAdapterCommon* adapter_ = nullptr;
    FakeWaveRt waveRt_;
};

}  // namespace streamingtest
