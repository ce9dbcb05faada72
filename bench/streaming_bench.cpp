// The streaming engine's sample work and the whole pipeline.
//   Memcpy             the machine's copy bandwidth on the same working set,
//                      measured again once per run as the reference
//   Mix, Convert       the render mix and the capture conversion per WaveRT
//                      sample size and device sample size (the same, or a
//                      32-bit device: the mix from 2, 3 and 4 bytes, the
//                      conversion to 1, 2, 3 and 4), WaveRT channel count
//                      (2 to 32) and device channel count (16 or 32), in
//                      bytes of WaveRT audio per second; memcpy_fraction is
//                      that rate over the reference
//   Upkeep             the clearing of played render data per render unit,
//                      with the scan of 0 to 4 started private clients
//   Append             the capture-ring append per packet size, within the
//                      ring and split at its end
//   CaptureDpc         192000 Hz SuperSpeed, 32 channels, WaveRT in both
//                      directions: microseconds per captured transfer, timed
//                      from the capture conversion's first call of the
//                      probe to the render progress report: the conversion,
//                      the render mix and the upkeep; the capture-ring append
//                      (Append), the clients' reads and the packet's return
//                      come before or after that window
//   PipelineCpu        one second of full-duplex 32-channel streaming at
//                      192000 Hz through the whole simulated machine, as a
//                      percentage of one core
#include "audiodriverservice.h"
#include "client/clientpath.h"
#include "probeunit.h"
#include "engine/rings.h"
#include "wavertprobe.h"

#include <mmreg.h>
#include <simkm/devices.h>
#include <simkm/machine.h>
#include <simkm/usbbus.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "copyreference.h"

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
        : storage_(static_cast<UCHAR*>(std::aligned_alloc(4096, (bytes + 8192 + 4095) / 4096 * 4096))),
          data_(storage_ + pageOffset) {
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
    ULONG lap = 0;
    return benchref::MeasureCopyRate([&] {
        std::memcpy(to.Data() + lap * kChunk, from.Data() + lap * kChunk, kChunk);
        lap = (lap + 1) % kLaps;
        return kChunk;
    });
}

// The reference: memcpy of the same working set, measured once per run.
double MemcpyRate() {
    static const double rate = MeasureMemcpy();
    return rate;
}

void ReportRate(benchmark::State& state, double bytesPerIteration) {
    benchref::ReportRate(state, bytesPerIteration, MemcpyRate());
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

// The device formats on the bus: 32 channels in 1024-byte packets, 16 in
// 512-byte packets (HighSpeed from 100000 Hz), 8 frames a packet.
ULONG PacketSizeOf(ULONG deviceChannels) { return deviceChannels * 4 * kFramesPerPacket; }

const std::vector<int64_t> kStreamChannels = {2, 8, 16, 18, 20, 32};

// Arguments: WaveRT sample bytes, device sample bytes, WaveRT channels, device channels.
void SampleMatrix(benchmark::internal::Benchmark* b, std::initializer_list<std::pair<int, int>> widths) {
    b->ArgNames({"bytes", "device_bytes", "channels", "device_channels"});
    for (const auto& [stream, device] : widths) {
        for (int64_t channels : kStreamChannels) {
            for (int64_t deviceChannels : {16, 32}) b->Args({stream, device, channels, deviceChannels});
        }
    }
}

// One point of the sample matrix, and the geometry of its buffers: laps of
// chunk device bytes, streamChunk WaveRT bytes each.
struct SampleCase {
    explicit SampleCase(const benchmark::State& state)
        : bytes(static_cast<ULONG>(state.range(0))),
          deviceBytes(static_cast<ULONG>(state.range(1))),
          channels(static_cast<ULONG>(state.range(2))),
          deviceChannels(static_cast<ULONG>(state.range(3))),
          packetSize(PacketSizeOf(deviceChannels)),
          chunk(kPackets * packetSize),
          laps(STREAM_RING_BYTES / chunk),
          streamChunk(kFrames * channels * bytes) {}
    StreamLayout Layout() const { return {packetSize, kFramesPerPacket, deviceChannels, deviceBytes, channels, bytes}; }
    ULONG bytes, deviceBytes, channels, deviceChannels, packetSize, chunk, laps, streamChunk;
};

// WaveRT frames into the device format, one packet's frames at a time.
void BM_Mix(benchmark::State& state) {
    const SampleCase c(state);
    const ULONG chunk = c.chunk, laps = c.laps, streamChunk = c.streamChunk;
    Regions regions;
    Buffer ring(STREAM_RING_BYTES, 0, 3);
    Buffer stream(size_t{streamChunk} * laps, 1088, 4);
    const StreamLayout layout = c.Layout();
    ULONG lap = 0;
    for (auto _ : state) {
        regions.Queue(stream.Data() + lap * streamChunk, streamChunk);
        benchmark::DoNotOptimize(MixRegionsIntoUnit(regions.Get(), ring.Data() + lap * chunk, chunk, &layout));
        benchmark::ClobberMemory();
        lap = (lap + 1) % laps;
    }
    ReportRate(state, streamChunk);
}
BENCHMARK(BM_Mix)->Apply([](benchmark::internal::Benchmark* b) {
    SampleMatrix(b, {{2, 2}, {3, 3}, {4, 4}, {2, 4}, {3, 4}});
});

// Capture packets of the device format into WaveRT frames.
void BM_Convert(benchmark::State& state) {
    const SampleCase c(state);
    const ULONG chunk = c.chunk, laps = c.laps, streamChunk = c.streamChunk;
    Regions regions;
    Buffer packets(STREAM_RING_BYTES, 0, 5);
    Buffer stream(size_t{streamChunk} * laps, 1088, 6);
    const StreamLayout layout = c.Layout();
    ULONG lap = 0;
    for (auto _ : state) {
        regions.Queue(stream.Data() + lap * streamChunk, streamChunk);
        benchmark::DoNotOptimize(
            ConvertPacketsToRegions(regions.Get(), packets.Data() + lap * chunk, chunk, &layout, NULL));
        benchmark::ClobberMemory();
        lap = (lap + 1) % laps;
    }
    ReportRate(state, streamChunk);
}
BENCHMARK(BM_Convert)->Apply([](benchmark::internal::Benchmark* b) {
    SampleMatrix(b, {{2, 2}, {3, 3}, {4, 4}, {1, 4}, {2, 4}, {3, 4}});
});

// One render unit per call in the steady state, as the DPC's upkeep does it:
// the scan of the started clients' write positions under the client-list
// lock, then the clearing of the unit played a lead ago. The clients write
// far enough ahead not to hold the clearing up. Sizes: full speed,
// SuperSpeed and HighSpeed below and from 50000 Hz.
void BM_Upkeep(benchmark::State& state) {
    const ULONG unit = static_cast<ULONG>(state.range(0));
    const size_t clientCount = static_cast<size_t>(state.range(1));
    simkm::Boot();
    {
        auto ring = std::make_unique<RenderRing>();
        ring->Capacity = STREAM_RING_BYTES;
        ring->Lead = 32 * 4096;
        ring->PlayPosition = ring->Lead;
        ring->ClearPosition = 0;
        KSPIN_LOCK clientLock;
        KeInitializeSpinLock(&clientLock);
        LIST_ENTRY clientList;
        InitializeListHead(&clientList);
        std::vector<AsioClientContext> clients(clientCount);
        for (AsioClientContext& client : clients) {
            InitializeClientContext(&client);
            client.Started = TRUE;
            InsertTailList(&clientList, &client.ClientLink);
        }
        ULONG n = 0;
        for (auto _ : state) {
            // Each writes 64 units ahead of the play estimate, as the mix does.
            const ULONG ahead = (ring->PlayPosition + 64 * unit) % STREAM_RING_BYTES;
            for (AsioClientContext& client : clients) client.WritePosition = ahead;
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLock(&clientLock, &lock);
            const ULONG limit = LimitClearingToClients(&clientList, ring->ClearPosition, STREAM_RING_BYTES, MAXULONG);
            KeReleaseInStackQueuedSpinLock(&lock);
            ClearPlayedRenderData(ring.get(), unit, limit);
            benchmark::ClobberMemory();
            n++;
        }
        benchmark::DoNotOptimize(n);
        ReportRate(state, unit);
    }
    simkm::Shutdown();
}
BENCHMARK(BM_Upkeep)->ArgsProduct({{128, 3072, 4096}, {0, 1, 2, 3, 4}})->ArgNames({"unit", "clients"});

// The bytes of one packet's frames (and of a transfer of four packets).
// Every such size divides the ring, so in streaming an append never splits;
// "split" starts each one half of it before the ring's end.
void BM_Append(benchmark::State& state) {
    const ULONG bytes = static_cast<ULONG>(state.range(0));
    const bool split = state.range(1) != 0;
    auto ring = std::make_unique<CaptureRing>();
    Buffer data(bytes, 1088, 5);
    for (auto _ : state) {
        if (split) ring->WriteIndex = STREAM_RING_BYTES - bytes / 2;
        AppendToCaptureRing(ring.get(), data.Data(), bytes);
        benchmark::ClobberMemory();
    }
    ReportRate(state, bytes);
}
BENCHMARK(BM_Append)->ArgsProduct({{64, 512, 768, 1024, 4096}, {0, 1}})->ArgNames({"bytes", "split"});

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
