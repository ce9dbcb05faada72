// The ASIO driver's period work: the copies between the units' interleaved
// frames and the host's channel buffers against memcpy of the same bytes,
// and the streaming thread's CPU time per period for three units at 64
// samples and 48000 Hz (host I/O included) as a fraction of the period.
#include <windows.h>
#include <qtr5host/host.h>

#include <asioclsid.h>
#include <asiointerface.h>
#include <objbase.h>
#include <settingsstore.h>

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "asiobenchdriver.h"
#include "channelcopy.h"
#include "copyreference.h"
#include "socketreference.h"
#include "unithost.h"

namespace {

// Every channel of `units` units active, as a host that takes them all.
struct CopyFixture {
    ChannelMap map = {};
    ActiveChannels channels = {};
    UnitFrames frames = {};
    std::vector<std::vector<LONG>> unitBlocks;
    std::vector<std::vector<LONG>> hostBuffers;
    size_t hostBytes = 0;

    CopyFixture(ULONG units, ULONG frameCount, ULONG slots) {
        const ULONG perUnit = slots == 32 ? 18 : 16;
        frames.frames = frameCount;
        frames.slotsPerFrame = slots;
        unitBlocks.assign(units, std::vector<LONG>(frameCount * slots, 7));
        for (ULONG unit = 0; unit < units; unit++) {
            frames.unit[unit] = unitBlocks[unit].data();
            map.firstOf[unit] = unit * perUnit;
            for (ULONG c = 0; c < perUnit; c++) map.unitOf[map.count++] = unit;
        }
        hostBuffers.assign(map.count, std::vector<LONG>(2 * frameCount, 3));
        for (ULONG c = 0; c < map.count; c++) {
            channels.channel[c] = (LONG)c;
            channels.buffer[c] = hostBuffers[c].data();
        }
        channels.count = map.count;
        hostBytes = (size_t)map.count * frameCount * sizeof(LONG);
    }
    double MemcpyRate() {
        std::vector<BYTE> from(hostBytes, 1), to(hostBytes, 2);
        return benchref::MeasureCopyRate([&] {
            std::memcpy(to.data(), from.data(), hostBytes);
            return hostBytes;
        });
    }
};

void CopyArguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"units", "frames", "slots"});
    for (int64_t units : {1, 2, 3})
        for (int64_t frames : {24, 64, 256, 1024, 4096})
            for (int64_t slots : {32, 16}) b->Args({units, frames, slots});
}

// One direction's copy, every channel of the fixture, against memcpy.
template <VOID (*Copy)(const ChannelMap*, const ActiveChannels*, const UnitFrames*, ULONG)>
void CopyBenchmark(benchmark::State& state) {
    CopyFixture fixture((ULONG)state.range(0), (ULONG)state.range(1), (ULONG)state.range(2));
    const double reference = fixture.MemcpyRate();
    ULONG index = 0;
    for (auto _ : state) {
        Copy(&fixture.map, &fixture.channels, &fixture.frames, index);
        benchmark::ClobberMemory();
        index ^= 1;
    }
    benchref::ReportRate(state, (double)fixture.hostBytes, reference);
}

void BM_AsioDeinterleave(benchmark::State& state) { CopyBenchmark<DeinterleaveInput>(state); }
BENCHMARK(BM_AsioDeinterleave)->Apply(CopyArguments);

void BM_AsioInterleave(benchmark::State& state) { CopyBenchmark<InterleaveOutput>(state); }
BENCHMARK(BM_AsioInterleave)->Apply(CopyArguments);

// The period loop's copies for one period with reads that are already
// complete: every input out, every output in.
void BM_AsioPeriodCopies(benchmark::State& state) {
    CopyFixture inputs(3, (ULONG)state.range(0), 32);
    CopyFixture outputs(3, (ULONG)state.range(0), 32);
    ULONG index = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        DeinterleaveInput(&inputs.map, &inputs.channels, &inputs.frames, index);
        InterleaveOutput(&outputs.map, &outputs.channels, &outputs.frames, index);
        benchmark::ClobberMemory();
        index ^= 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double periodSeconds = (double)state.range(0) / 48000.0;
    state.counters["period_fraction"] = seconds / (double)state.iterations() / periodSeconds;
}
BENCHMARK(BM_AsioPeriodCopies)->Arg(64)->Arg(256)->ArgName("frames");

// The streaming thread's CPU time between two buffer switches, read in the
// host's callback (which runs on that thread), over its first kPeriods. How
// often it blocked is read only at their ends: the count costs a system call.
constexpr long kPeriods = 2000;
std::atomic<double> threadSeconds{0};
std::atomic<long> periods{0};
std::atomic<long> threadSleeps{0};
double lastThreadTime = -1;
long firstThreadSleeps = 0;

void OnSwitch(LONG, ASIOBool) {
    const double now = asiobench::ThreadCpuSeconds();
    if (lastThreadTime < 0) {
        firstThreadSleeps = asiobench::ThreadSleeps();
    } else if (++periods <= kPeriods) {
        threadSeconds = threadSeconds + (now - lastThreadTime);
        if (periods == kPeriods) threadSleeps = asiobench::ThreadSleeps() - firstThreadSleeps;
    }
    lastThreadTime = now;
}
void OnRate(ASIOSampleRate) {}
LONG OnMessage(LONG selector, LONG, void*, double*) { return selector == kAsioEngineVersion ? 2 : 0; }
ASIOCallbacks benchCallbacks = {OnSwitch, OnRate, OnMessage, nullptr};

void BM_AsioPeriodThreeUnits(benchmark::State& state) {
    qtr5test::UnitOptions options;
    options.units = 3;
    options.timeScale = 1.0;  // the real period, so that caches and wake-ups are as a host sees them
    options.marginAddend = 2048;
    qtr5test::UnitHost machine(options);
    CoInitialize(NULL);
    size_t bytes = 0;
    IASIO* asio = asiobench::StartDriver(64, &benchCallbacks, &bytes);
    if (asio == nullptr) {
        state.SkipWithError("driver not started");
        return;
    }
    for (auto _ : state) {
        threadSeconds = 0;
        periods = 0;
        threadSleeps = 0;
        lastThreadTime = -1;
        const qtr5host::Host::Traffic before = qtr5host::Host::TrafficCounts();
        asio->start();
        for (int waited = 0; periods < kPeriods && waited < 1200; waited++) Sleep(50);
        asio->stop();
        const qtr5host::Host::Traffic after = qtr5host::Host::TrafficCounts();
        state.counters["req_per_period"] = double(after.requests - before.requests) / periods;
        state.counters["push_per_period"] = double(after.pushes - before.pushes) / periods;
    }
    const double measured = (double)std::min(periods.load(), kPeriods);
    const double perPeriod = threadSeconds / measured;
    state.counters["period_us"] = perPeriod * 1e6;
    state.counters["period_fraction"] = perPeriod / (64.0 / 48000.0);
    state.counters["sleeps_per_period"] = double(threadSleeps) / measured;
    // The machine's wake-ups move the figure from day to day; the same run's
    // socket round trip shows how much of that is the machine.
    const double roundTripNs = benchref::SocketRoundTripNs();
    state.counters["round_trip_us"] = roundTripNs / 1e3;
    state.counters["period_round_trips"] = roundTripNs > 0 ? perPeriod * 1e9 / roundTripNs : 0;
    asio->disposeBuffers();
    asio->Release();
    CoUninitialize();
}
// The machine's scheduling moves a run's figure by a third either way: the
// median of five runs is the figure.
BENCHMARK(BM_AsioPeriodThreeUnits)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
