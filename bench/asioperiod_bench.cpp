// The ASIO driver's whole period loop (both reads, the copies, the buffer
// switch, the writes) over units whose kernel completes every request at
// once: the driver's own cost per period, for 1 to 3 units, against memcpy
// of the host's samples of one period (every channel, both directions).
#include <windows.h>

#include <asioclsid.h>
#include <asiointerface.h>
#include <objbase.h>
#include <settingsstore.h>

#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "asiobenchdriver.h"
#include "copyreference.h"
#include "instantunits.h"
#include "unithost.h"

namespace {

constexpr long kWarmUp = 200;
constexpr long kMeasured = 20000;
constexpr DWORD kGenerousMs = 120000;

// The measured stretch of periods, timed on the streaming thread itself.
struct Stretch {
    std::atomic<long> periods{0};
    std::chrono::steady_clock::time_point wallFrom, wallTo;
    double cpuFrom = 0, cpuTo = 0;
    std::atomic<bool> reset{false};
    HANDLE done = NULL;  // the stretch measured, or a reset request
};
Stretch stretch;

void OnSwitch(LONG, ASIOBool) {
    const long period = ++stretch.periods;
    if (period == kWarmUp) {
        stretch.wallFrom = std::chrono::steady_clock::now();
        stretch.cpuFrom = asiobench::ThreadCpuSeconds();
    } else if (period == kWarmUp + kMeasured) {
        stretch.wallTo = std::chrono::steady_clock::now();
        stretch.cpuTo = asiobench::ThreadCpuSeconds();
        SetEvent(stretch.done);
    }
}
void OnRate(ASIOSampleRate) {}
LONG OnMessage(LONG selector, LONG, void*, double*) {
    if (selector == kAsioResetRequest) {
        stretch.reset = true;
        SetEvent(stretch.done);
        return 1;
    }
    return selector == kAsioEngineVersion ? 2 : 0;
}
ASIOCallbacks callbacks = {OnSwitch, OnRate, OnMessage, nullptr};

void BM_AsioInstantPeriod(benchmark::State& state) {
    const auto units = (unsigned)state.range(0);
    const auto frames = (ULONG)state.range(1);
    qtr5test::UnitOptions options;
    options.units = units;
    qtr5test::UnitHost machine(options);
    std::vector<std::u16string> paths;
    for (unsigned unit = 0; unit < units; unit++) paths.push_back(machine.AsioPath(unit));
    instantunits::Plug(paths);
    CoInitialize(NULL);
    size_t bytes = 0;
    IASIO* asio = asiobench::StartDriver(frames, &callbacks, &bytes);
    if (asio == nullptr || instantunits::OpenUnits() != units) {
        state.SkipWithError("driver not started on the stand-in units");
    } else {
        std::vector<BYTE> from(bytes, 1), to(bytes, 2);
        const double memcpyRate = benchref::MeasureCopyRate([&] {
            std::memcpy(to.data(), from.data(), bytes);
            return bytes;
        });
        stretch.done = CreateEventW(NULL, TRUE, FALSE, NULL);
        for (auto _ : state) {
            stretch.periods = 0;
            ResetEvent(stretch.done);
            if (asio->start() != ASE_OK || WaitForSingleObject(stretch.done, kGenerousMs) != WAIT_OBJECT_0)
                state.SkipWithError("the period loop did not run");
            if (stretch.reset)
                state.SkipWithError(("reset request after " + std::to_string(stretch.periods) + " periods").c_str());
            asio->stop();
        }
        const double period = std::chrono::duration<double>(stretch.wallTo - stretch.wallFrom).count() / kMeasured;
        const double memcpyTime = (double)bytes / memcpyRate;
        state.counters["period_ns"] = period * 1e9;
        state.counters["cpu_ns"] = (stretch.cpuTo - stretch.cpuFrom) / kMeasured * 1e9;
        state.counters["memcpy_ns"] = memcpyTime * 1e9;
        // The period's own work in the terms of the copy benchmarks: its
        // bytes per second as a fraction of memcpy's.
        state.counters["memcpy_fraction"] = memcpyTime / period;
        state.counters["period_fraction"] = period / ((double)frames / 48000.0);
        CloseHandle(stretch.done);
        asio->disposeBuffers();
    }
    if (asio != nullptr) asio->Release();
    CoUninitialize();
    instantunits::UnplugAll();
}
BENCHMARK(BM_AsioInstantPeriod)
    ->ArgNames({"units", "frames"})
    ->ArgsProduct({{1, 2, 3}, {64, 256}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
