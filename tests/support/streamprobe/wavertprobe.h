// A stand-in for the WaveRT miniport that the streaming engine calls back,
// for the tests, the benchmarks and the demo. It behaves as the WaveRT stream
// does: when the engine says data moves it queues the next stretch of its
// cyclic buffers with the adapter, and when the engine reports progress it
// advances its positions. Its render buffer is written just in time with a
// known signal (or constant patterns); its capture buffer is checked frame by
// frame as it is filled, against the signal at the delay the first signal
// frame came back with (or counted by pattern).
#pragma once

#include "adaptercommon.h"
#include "wavert/miniportwavert.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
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

    // Buffers of `frames` frames. Done() is set once `target` frames were
    // verified after the signal's return; checked channels are those both
    // formats and the device carry. Checking off: the probe only moves data.
    void Prepare(unsigned renderChannels, unsigned renderBits, unsigned captureChannels, unsigned captureBits,
                 ULONG frames, uint64_t target, unsigned checkedChannels, bool checking = true);
    void Attach(CAdapterCommon* adapter);
    void Detach();
    PKEVENT Done() { return &done_; }
    PKEVENT SignalBack() { return &back_; }
    WaveRtReport Report();
    // Renders constant 32-bit samples, one per channel in turn, instead of the
    // signal; captured frames are then counted by which pattern they carry.
    void RenderConstant(std::vector<LONG> first, std::vector<LONG> second);
    // Set once `frames` more frames have been captured from now.
    PKEVENT CaptureMore(uint64_t frames);
    // Runs once in the capture DPC, at the next capture progress report,
    // outside the probe's lock.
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

    void Queue(BOOLEAN capture, PUCHAR data, ULONG length);
    void Generate(ULONG bytes);
    void Check(ULONG bytes);
    void Tally(const UCHAR* frame, bool silent);
    void TimeTransfer();

    std::mutex lock_;
    CAdapterCommon* adapter_ = nullptr;
    ProbeBuffer render_;
    ProbeBuffer capture_;
    uint64_t target_ = 0;
    unsigned checked_ = 0;
    bool checking_ = true;
    std::vector<LONG> first_;
    std::vector<LONG> second_;
    uint64_t moreAt_ = 0;
    std::function<void()> gate_;
    TimePoint transferStart_{};
    double totalMicroseconds_ = 0;
    WaveRtReport report_;
    KEVENT done_;
    KEVENT back_;
    KEVENT more_;
};

}  // namespace qtr5tools
