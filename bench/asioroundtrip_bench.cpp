// The loopback round trip the test host measures on every unit, with and
// without outputReady, beside the latencies the driver reports, at every
// rate the streaming tests use. Each case is streamed several times, each
// time from a new start, so the rows show whether the difference between
// measured and reported holds to the sample from run to run. Beside each
// round trip stands the unit's start phase: the capture frames by which its
// playback began later than the driver took it to begin, which the bulk
// stream does not tell the driver. Less that phase, the difference is a
// constant of rate, size and mode. Figures only; nothing here is a pass or a
// fail.
#include <windows.h>

#include <settingsstore.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "asiohost.h"
#include "unithost.h"

namespace {

constexpr unsigned kUnits = 3;
constexpr int kRunsPerMode = 3;
// As the streaming tests: margins for requests crossing the host, and a
// slow unit clock that keeps three units within the driver's drift limit.
constexpr unsigned kHostMargin = 2048;
constexpr double kTimeScale = 0.1;
constexpr double kSeconds = 3.0;

struct Spread {
    long long low = 0, high = 0;
    bool any = false;
    void Add(long long value) {
        low = any ? std::min(low, value) : value;
        high = any ? std::max(high, value) : value;
        any = true;
    }
};

void BM_AsioRoundTrip(benchmark::State& state) {
    const auto rate = (unsigned)state.range(0);
    const auto frames = (long)state.range(1);
    qtr5test::UnitOptions unitOptions;
    unitOptions.units = kUnits;
    unitOptions.rate = rate;
    unitOptions.marginAddend = kHostMargin;
    unitOptions.timeScale = kTimeScale;
    qtr5test::UnitHost machine(unitOptions);
    // The driver streams only at the size it offers: the stored one.
    SettingsStore settings;
    settings.CreateDefaultSettings();
    ULONG stored = (ULONG)frames;
    settings.WriteSetting(SETTING_ID_BUFFER_SIZE, &stored, sizeof stored);
    FILE* sink = std::fopen("/dev/null", "w");
    asiohost::Options options;
    options.command = asiohost::Command::Register;
    options.modulePath = QTR5_ASIO_DRIVER_MODULE;
    options.progress = false;
    const bool registered = machine.Started() && asiohost::Run(options, sink).exitCode == 0;
    options.command = asiohost::Command::Info;
    asiohost::Result info;
    if (registered) info = asiohost::Run(options, sink);
    if (!registered || info.exitCode != 0 || info.inputs < (long)kUnits || info.outputs < (long)kUnits) {
        state.SkipWithError("the driver did not start on the units");
        std::fclose(sink);
        return;
    }
    // The first channel of each unit, looped back on the unit itself.
    options.command = asiohost::Command::Stream;
    options.allInputs = options.allOutputs = false;
    for (unsigned unit = 0; unit < kUnits; unit++) {
        options.inputs.push_back(unit * (info.inputs / kUnits));
        options.outputs.push_back(unit * (info.outputs / kUnits));
    }
    options.bufferSize = frames;
    options.loopback = true;
    options.seconds = kSeconds;
    Spread difference[2];
    Spread lessPhase[2];
    long reported = 0;
    unsigned failed = 0;
    for (auto _ : state) {
        for (int run = 0; run < 2 * kRunsPerMode; run++) {
            options.outputReady = run % 2 == 1;
            const asiohost::Result result = asiohost::Run(options, sink);
            reported = result.inputLatency + result.outputLatency;
            std::printf("%u Hz, %ld frames, %s, run %d: reported %ld + %ld = %ld; measured", rate, frames,
                        options.outputReady ? "outputReady   " : "no outputReady", run / 2 + 1, result.inputLatency,
                        result.outputLatency, reported);
            for (size_t unit = 0; unit < result.loopback.size(); unit++) {
                const asiohost::LoopbackPair& pair = result.loopback[unit];
                if (!pair.locked || pair.relocks != 0 || pair.mismatched != 0) {
                    std::printf(" (locked %d relocks %u mismatched %llu verified %llu at %lld..%lld)", pair.locked,
                                pair.relocks, pair.mismatched, pair.verified, pair.minRoundTrip, pair.maxRoundTrip);
                    failed++;
                    continue;
                }
                const long long phase = machine.RenderStartPhase((unsigned)unit);
                std::printf(" %lld (phase %lld)", pair.roundTrip, phase);
                difference[options.outputReady ? 1 : 0].Add(pair.roundTrip - reported);
                lessPhase[options.outputReady ? 1 : 0].Add(pair.roundTrip - reported - phase);
            }
            std::printf(" [%llu periods, exit %d]", result.periods, result.exitCode);
            if (result.exitCode != 0) {
                std::printf(" (host: %s%s)", result.error.c_str(), result.resetRequested ? "reset request" : "");
                failed++;
            }
            std::printf("\n");
        }
    }
    std::fclose(sink);
    state.counters["reported"] = (double)reported;
    state.counters["diff_min"] = (double)difference[0].low;
    state.counters["diff_max"] = (double)difference[0].high;
    state.counters["ready_diff_min"] = (double)difference[1].low;
    state.counters["ready_diff_max"] = (double)difference[1].high;
    state.counters["less_phase_min"] = (double)lessPhase[0].low;
    state.counters["less_phase_max"] = (double)lessPhase[0].high;
    state.counters["ready_less_phase_min"] = (double)lessPhase[1].low;
    state.counters["ready_less_phase_max"] = (double)lessPhase[1].high;
    state.counters["failed_runs"] = failed;
}
BENCHMARK(BM_AsioRoundTrip)
    ->ArgNames({"rate", "frames"})
    ->ArgsProduct({{44100, 48000, 96000, 192000}, {64, 256}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
