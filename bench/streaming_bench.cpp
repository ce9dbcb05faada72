// The streaming engine's sample work and the whole pipeline.
//   Memcpy             the machine's copy bandwidth on the same working set,
//                      measured again once per run as the reference
//   Mix, Convert       the render mix and the capture conversion per sample
//                      size (2, 3, 4 bytes) and channel count (2 to 32), in
//                      bytes of WaveRT audio per second; memcpy_fraction is
//                      that rate over the reference
//   Upkeep, Append     the clearing of played render data and the capture-
//                      ring append per transfer size
//   CaptureDpc         192000 Hz SuperSpeed, 32 channels, WaveRT in both
//                      directions: microseconds per captured transfer
//   PipelineCpu        one second of full-duplex 32-channel streaming at
//                      192000 Hz through the whole simulated machine, as a
//                      percentage of one core
#include "audiodriverservice.h"
#include "probeunit.h"
#include "rings.h"
#include "wavertprobe.h"

#include <mmreg.h>
#include <simkm/devices.h>
#include <simkm/machine.h>
#include <simkm/usbbus.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Each iteration works on the frames of 64 SuperSpeed packets, walking
// through buffers of a ring's size as the DPC walks through the rings.
constexpr ULONG kPackets = 64;
constexpr ULONG kPacketSize = 1024;
constexpr ULONG kFramesPerPacket = 8;
constexpr ULONG kFrames = kPackets * kFramesPerPacket;
constexpr ULONG kChunk = kPackets * kPacketSize;
constexpr ULONG kLaps = STREAM_RING_BYTES / kChunk;

// Buffers start at different offsets in their pages: a copy between two
// buffers at nearly the same page offset runs at a fraction of its speed.
class Buffer {
public:
    Buffer(size_t bytes, size_t pageOffset, UCHAR seed)
        : storage_(static_cast<UCHAR*>(std::aligned_alloc(4096, bytes + 8192))), data_(storage_ + pageOffset) {
        for (size_t i = 0; i < bytes; i++) data_[i] = static_cast<UCHAR>(i * 31 + seed);
    }
    ~Buffer() { std::free(storage_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    UCHAR* Data() { return data_; }

private:
    UCHAR* storage_;
    UCHAR* data_;
};

double MeasureMemcpy() {
    Buffer from(STREAM_RING_BYTES, 0, 1);
    Buffer to(STREAM_RING_BYTES, 2048, 2);
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    size_t copied = 0;
    ULONG lap = 0;
    do {
        for (int i = 0; i < 64; i++, lap = (lap + 1) % kLaps) {
            std::memcpy(to.Data() + lap * kChunk, from.Data() + lap * kChunk, kChunk);
            benchmark::ClobberMemory();
            copied += kChunk;
        }
        now = std::chrono::steady_clock::now();
    } while (now - start < std::chrono::milliseconds(300));
    return copied / std::chrono::duration<double>(now - start).count();
}

// The reference: memcpy of the same working set, measured once per run.
double MemcpyRate() {
    static const double rate = MeasureMemcpy();
    return rate;
}

void ReportRate(benchmark::State& state, double bytesPerIteration) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
    state.counters["memcpy_fraction"] =
        benchmark::Counter(state.iterations() * bytesPerIteration / MemcpyRate(), benchmark::Counter::kIsRate);
}

// A region queue of one direction on a booted machine.
class Regions {
public:
    Regions() {
        simkm::Boot();
        InitializeListHead(&head_);
        KeInitializeSpinLock(&lock_);
        ExInitializeNPagedLookasideList(&lookaside_, NULL, NULL, 0, sizeof(WaveRtRegion), 'hcnB', 0);
        queue_ = {&head_, &lock_, &lookaside_};
    }
    ~Regions() {
        while (!IsListEmpty(&head_)) ExFreeToNPagedLookasideList(&lookaside_, RemoveHeadList(&head_));
        ExDeleteNPagedLookasideList(&lookaside_);
        simkm::Shutdown();
    }
    void Queue(PUCHAR data, ULONG length) {
        auto* region = static_cast<WaveRtRegion*>(ExAllocateFromNPagedLookasideList(&lookaside_));
        region->Start = region->Cursor = data;
        region->Remaining = length;
        InsertTailList(&head_, &region->Link);
    }
    const RegionQueue* Get() const { return &queue_; }

private:
    LIST_ENTRY head_;
    KSPIN_LOCK lock_;
    NPAGED_LOOKASIDE_LIST lookaside_;
    RegionQueue queue_;
};

void BM_Memcpy(benchmark::State& state) {
    Buffer from(STREAM_RING_BYTES, 0, 1);
    Buffer to(STREAM_RING_BYTES, 2048, 2);
    ULONG lap = 0;
    for (auto _ : state) {
        std::memcpy(to.Data() + lap * kChunk, from.Data() + lap * kChunk, kChunk);
        benchmark::ClobberMemory();
        lap = (lap + 1) % kLaps;
    }
    ReportRate(state, kChunk);
}
BENCHMARK(BM_Memcpy);

// WaveRT frames of the given sample size and channel count into a 32-channel
// device format of the same sample size.
void BM_Mix(benchmark::State& state) {
    const ULONG bytes = static_cast<ULONG>(state.range(0));
    const ULONG channels = static_cast<ULONG>(state.range(1));
    const ULONG streamChunk = kFrames * channels * bytes;
    Regions regions;
    Buffer ring(STREAM_RING_BYTES, 0, 3);
    Buffer stream(size_t{streamChunk} * kLaps, 1088, 4);
    const StreamLayout layout = {kPacketSize, kFramesPerPacket, 32, bytes, channels, bytes};
    ULONG lap = 0;
    for (auto _ : state) {
        regions.Queue(stream.Data() + lap * streamChunk, streamChunk);
        benchmark::DoNotOptimize(MixRegionsIntoUnit(regions.Get(), ring.Data() + lap * kChunk, kChunk, &layout));
        benchmark::ClobberMemory();
        lap = (lap + 1) % kLaps;
    }
    ReportRate(state, streamChunk);
}
BENCHMARK(BM_Mix)->ArgsProduct({{2, 3, 4}, {2, 8, 16, 32}})->ArgNames({"bytes", "channels"});

// Capture packets of a 32-channel device format into WaveRT frames of the
// same sample size and the given channel count.
void BM_Convert(benchmark::State& state) {
    const ULONG bytes = static_cast<ULONG>(state.range(0));
    const ULONG channels = static_cast<ULONG>(state.range(1));
    const ULONG streamChunk = kFrames * channels * bytes;
    Regions regions;
    Buffer packets(STREAM_RING_BYTES, 0, 5);
    Buffer stream(size_t{streamChunk} * kLaps, 1088, 6);
    const StreamLayout layout = {kPacketSize, kFramesPerPacket, 32, bytes, channels, bytes};
    ULONG lap = 0;
    for (auto _ : state) {
        regions.Queue(stream.Data() + lap * streamChunk, streamChunk);
        benchmark::DoNotOptimize(
            ConvertPacketsToRegions(regions.Get(), packets.Data() + lap * kChunk, kChunk, &layout, NULL));
        benchmark::ClobberMemory();
        lap = (lap + 1) % kLaps;
    }
    ReportRate(state, streamChunk);
}
BENCHMARK(BM_Convert)->ArgsProduct({{2, 3, 4}, {2, 8, 16, 32}})->ArgNames({"bytes", "channels"});

// One render unit per call in the steady state: the unit played a lead ago
// is cleared. Sizes: full speed, SuperSpeed and HighSpeed below and from
// 50000 Hz.
void BM_Upkeep(benchmark::State& state) {
    const ULONG unit = static_cast<ULONG>(state.range(0));
    auto ring = std::make_unique<RenderRing>();
    ring->Capacity = STREAM_RING_BYTES;
    ring->Lead = 32 * 4096;
    ring->PlayPosition = ring->Lead;
    ring->ClearPosition = 0;
    for (auto _ : state) {
        ClearPlayedRenderData(ring.get(), unit, MAXULONG);
        benchmark::ClobberMemory();
    }
    ReportRate(state, unit);
}
BENCHMARK(BM_Upkeep)->Arg(128)->Arg(3072)->Arg(4096);

void BM_Append(benchmark::State& state) {
    const ULONG bytes = static_cast<ULONG>(state.range(0));
    auto ring = std::make_unique<CaptureRing>();
    Buffer data(bytes, 1088, 5);
    for (auto _ : state) {
        AppendToCaptureRing(ring.get(), data.Data(), bytes);
        benchmark::ClobberMemory();
    }
    ReportRate(state, bytes);
}
BENCHMARK(BM_Append)->Arg(1024)->Arg(4096);

// A machine with the driver on a SuperSpeed unit at 192000 Hz in loopback,
// 32 channels of 32 bits through the probe in both directions.
class PipelineMachine {
public:
    PipelineMachine() {
        simkm::Boot();
        bus_ = std::make_unique<simkm::usb::Bus>();
        qtr5tools::RegisterAudioDriver();
        qtr5sim::UnitConfig config;
        config.padPackets = true;
        port_ = qtr5tools::PlugAtRate(*bus_, config, 192000);
        adapter_ = qtr5tools::AdapterOf(qtr5tools::AudioPdo(*bus_, port_));
        if (adapter_ == nullptr) return;
        probe_.Attach(adapter_);
        probe_.Prepare(32, 32, 32, 32, 19207, 0, 32, false);
        adapter_->SetStreamFormat(FALSE, WAVE_FORMAT_PCM, 32, 32, 192000);
        adapter_->SetStreamFormat(TRUE, WAVE_FORMAT_PCM, 32, 32, 192000);
        adapter_->SetWaveRtActive(FALSE);
        adapter_->SetWaveRtActive(TRUE);
        started_ = adapter_->StartStream(FALSE) == STATUS_SUCCESS;
    }
    ~PipelineMachine() {
        if (adapter_ != nullptr) {
            adapter_->ClearWaveRtActive(TRUE);
            adapter_->ClearWaveRtActive(FALSE);
            if (started_) adapter_->StopStream(FALSE);
            adapter_->CloseStream(TRUE);
            adapter_->CloseStream(FALSE);
            probe_.Detach();
        }
        bus_.reset();
        simkm::devices::WaitForIdle();
        simkm::Shutdown();
    }
    bool Started() const { return started_; }
    // Waits until that many more frames were captured.
    bool Capture(uint64_t frames) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -30LL * 1000 * 1000 * 10;
        return KeWaitForSingleObject(probe_.CaptureMore(frames), Executive, KernelMode, FALSE, &timeout) ==
               STATUS_SUCCESS;
    }
    qtr5tools::WaveRtProbe& Probe() { return probe_; }

private:
    std::unique_ptr<simkm::usb::Bus> bus_;
    simkm::usb::PortId port_ = 0;
    CAdapterCommon* adapter_ = nullptr;
    qtr5tools::WaveRtProbe probe_;
    bool started_ = false;
};

double ProcessCpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_CaptureDpc(benchmark::State& state) {
    PipelineMachine machine;
    if (!machine.Started() || !machine.Capture(19200)) {
        state.SkipWithError("the pipeline did not stream");
        return;
    }
    machine.Probe().Prepare(32, 32, 32, 32, 19207, 0, 32, false);
    for (auto _ : state) {
        if (!machine.Capture(192000 / 4)) state.SkipWithError("the pipeline stopped");
    }
    const qtr5tools::WaveRtReport report = machine.Probe().Report();
    state.counters["transfers"] = static_cast<double>(report.timedTransfers);
    state.counters["dpc_us_mean"] = report.meanMicroseconds;
    state.counters["dpc_us_max"] = report.maxMicroseconds;
}
BENCHMARK(BM_CaptureDpc)->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_PipelineCpu(benchmark::State& state) {
    PipelineMachine machine;
    if (!machine.Started() || !machine.Capture(19200)) {
        state.SkipWithError("the pipeline did not stream");
        return;
    }
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpuBefore = ProcessCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        if (!machine.Capture(192000)) state.SkipWithError("the pipeline stopped");
        cpu += ProcessCpuSeconds() - cpuBefore;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    }
    // One second of audio per iteration.
    state.counters["core_percent"] = 100.0 * cpu / state.iterations();
    state.counters["audio_seconds_per_second"] = state.iterations() / wall;
}
BENCHMARK(BM_PipelineCpu)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
