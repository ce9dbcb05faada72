// A stand-in for the WaveRT miniport that the streaming engine calls back,
// and for the audio engine behind it, for the tests, the benchmarks and the
// demo. The stream's part runs in the engine's callbacks (the capture DPC),
// as the WaveRT stream does: when the engine says data moves it queues the
// next stretch of its cyclic buffers with the adapter, and when the engine
// reports progress it advances its positions. The audio engine's part runs
// in a thread of its own, woken by that progress, as Windows' does: it keeps
// the render buffer written ahead with a known signal (or constant patterns)
// and checks the capture buffer frame by frame as it fills, against the
// signal at the delay the first signal frame came back with (or counts it by
// pattern). The callbacks share only counters with that thread, and no lock
// with it or with the probe's readers.
#pragma once

#include "adaptercommon.h"
#include "wavert/miniportwavert.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qtr5tools {

// The test signal: every frame and channel differ, no sample is zero.
void SignalSample(uint64_t frame, unsigned channel, unsigned bytes, UCHAR* out);
// Whether the first `channels` samples of size bytes of frame are the
// signal's frame signalFrame.
bool CarriesSignal(const UCHAR* frame, uint64_t signalFrame, unsigned channels, unsigned bytes);
// A little-endian sample of size bytes as a left-justified 32-bit value.
LONG ReadSample(const UCHAR* bytes, unsigned size);

// What the probe saw.
struct WaveRtReport {
    uint64_t renderFrames = 0;    // written into the render buffer
    uint64_t captureFrames = 0;   // filled by the engine
    uint64_t verifiedFrames = 0;  // checked after the signal came back
    uint64_t mismatches = 0;
    int64_t firstMismatch = -1;  // capture frame
    int64_t delay = -1;          // capture frame of render frame 0
    uint64_t renderResets = 0;
    // Frames of constant patterns (see RenderConstant).
    uint64_t silentFrames = 0;
    uint64_t firstPatternFrames = 0;
    uint64_t secondPatternFrames = 0;
    uint64_t otherFrames = 0;
    // Time the engine took per capture transfer, from its first call of the
    // probe (the capture data moving) to its last (the render progress).
    uint64_t timedTransfers = 0;
    double meanMicroseconds = 0;
    double maxMicroseconds = 0;
    // Frames the probe's own engine was too late for: rendered as silence
    // because it had not written them yet, or captured over while it had
    // not checked a whole buffer (those also count as mismatches).
    uint64_t lateFrames = 0;
};

// One direction's cyclic buffer, its format and its position.
struct ProbeBuffer {
    std::vector<UCHAR> bytes;
    ULONG position = 0;
    unsigned channels = 0;
    unsigned sampleBytes = 0;
    unsigned FrameBytes() const { return channels * sampleBytes; }
};

class WaveRtProbe final : public IMiniportWaveRTPrivate {
public:
    WaveRtProbe();
    ~WaveRtProbe();
    WaveRtProbe(const WaveRtProbe&) = delete;
    WaveRtProbe& operator=(const WaveRtProbe&) = delete;

    // Buffers of `frames` frames. Done() is set once `target` frames were
    // verified after the signal's return; checked channels are those both
    // formats and the device carry. Checking off: the probe only moves data.
    // While no stream runs; the render buffer is written ahead at once.
    void Prepare(unsigned renderChannels, unsigned renderBits, unsigned captureChannels, unsigned captureBits,
                 ULONG frames, uint64_t target, unsigned checkedChannels, bool checking = true);
    void Attach(CAdapterCommon* adapter);
    void Detach();
    PKEVENT Done() { return &done_; }
    PKEVENT SignalBack() { return &back_; }
    // Includes every frame captured so far.
    WaveRtReport Report();
    // Renders constant 32-bit samples, one per channel in turn, instead of the
    // signal; captured frames are then counted by which pattern they carry.
    // While streaming it takes effect after the frames about to be played.
    void RenderConstant(std::vector<LONG> first, std::vector<LONG> second);
    // Set once `frames` more frames have been captured from now.
    PKEVENT CaptureMore(uint64_t frames);
    // Runs once in the capture DPC, at the next capture progress report,
    // outside any of the probe's locks.
    void GateCapture(std::function<void()> gate);

    // IUnknown: the probe belongs to its creator.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Interface) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // IMiniport, IMiniportWaveRT: not the port's miniport.
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override;
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT) override;
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM*, PPORTWAVERTSTREAM, ULONG, BOOLEAN,
                                      PKSDATAFORMAT) override;
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION) override;
    // IMiniportWaveRTPrivate
    STDMETHODIMP_(VOID) SnapshotPosition(BOOLEAN) override {}
    STDMETHODIMP_(VOID) DoNothing() override {}
    STDMETHODIMP_(VOID) OnRenderProgress(BOOLEAN Capture, ULONG Bytes, ULONG Unused) override;
    STDMETHODIMP_(VOID) ResetRenderPosition(ULONG Unused) override;
    STDMETHODIMP_(VOID) OnDataMoved(BOOLEAN Capture, ULONG Bytes) override;
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT) override;

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The stream's part, in the engine's callbacks.
    void Queue(BOOLEAN capture, PUCHAR data, ULONG length);
    void QueueCyclic(BOOLEAN capture, ProbeBuffer& buffer, ULONG position, ULONG bytes);
    void QueueScratch(BOOLEAN capture, std::vector<UCHAR>& scratch, ULONG bytes);
    void MoveRender(ULONG bytes);
    void MoveCapture(ULONG bytes);
    void CaptureProgress(ULONG bytes);
    void RenderProgress(ULONG bytes);
    void TimeTransfer();
    void Wake();
    // The audio engine's part, with engineLock_ held: in its thread, and in
    // the readers, which bring it up to date before they look.
    void StartEngine();
    void EngineLoop();
    void CatchUp();
    void GenerateAhead();
    void WriteRenderFrame(uint64_t frame, UCHAR* out) const;
    void Regenerate();
    void CheckCaptured();
    void Check(const UCHAR* frame, uint64_t index);
    void Tally(const UCHAR* frame, bool silent, uint64_t index);

    // Set by Prepare while no stream runs; read by both parts.
    ProbeBuffer render_;
    ProbeBuffer capture_;
    std::vector<UCHAR> silence_;  // played for render frames not written in time
    std::vector<UCHAR> discard_;  // filled by capture frames that would overwrite unchecked ones
    uint64_t target_ = 0;
    unsigned checked_ = 0;
    bool checking_ = true;

    // The stream's own state, touched only in the callbacks (the capture DPC
    // runs on one processor at a time).
    bool captureDiscarded_ = false;
    TimePoint transferStart_{};

    // Shared by both parts and the readers. The callbacks read prepared_
    // first, so they see what the last Prepare set.
    std::atomic<uint64_t> prepared_{0};
    std::atomic<CAdapterCommon*> adapter_{nullptr};
    // Render: frames the stream has taken (signal frame numbers), the frame
    // the engine may write up to and the frame it has written up to.
    std::atomic<uint64_t> renderTaken_{0};
    std::atomic<uint64_t> renderLimit_{0};
    std::atomic<uint64_t> renderWritten_{0};
    // Capture: bytes the stream has had filled into the buffer and bytes the
    // engine has checked.
    std::atomic<uint64_t> captureFilled_{0};
    std::atomic<uint64_t> captureChecked_{0};
    std::atomic<uint64_t> captureFrames_{0};
    std::atomic<uint64_t> moreAt_{0};
    std::atomic<uint64_t> renderFrames_{0};
    std::atomic<uint64_t> renderResets_{0};
    std::atomic<uint64_t> lateRenderFrames_{0};
    std::atomic<uint64_t> lostCaptureFrames_{0};
    std::atomic<uint64_t> timedTransfers_{0};
    std::atomic<uint64_t> totalNanoseconds_{0};
    std::atomic<uint64_t> maxNanoseconds_{0};
    std::atomic<bool> gatePending_{false};
    std::mutex gateLock_;  // held only to hand the gate over
    std::function<void()> gate_;

    // The engine's own state, under engineLock_.
    std::mutex engineLock_;
    std::vector<LONG> first_;
    std::vector<LONG> second_;
    uint64_t checkedFrames_ = 0;
    WaveRtReport report_;
    std::atomic<uint32_t> wake_{0};
    std::atomic<bool> stopping_{false};
    KEVENT done_;
    KEVENT back_;
    KEVENT more_;
    std::thread engine_;
};

}  // namespace qtr5tools
