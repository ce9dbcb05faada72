// Windows audio through the WaveRT filter, as the simulated audio engine
// streams it: 192000 Hz on SuperSpeed, stereo 32-bit in both directions,
// 10 ms buffers with two notifications per pass, over 10,000 capture
// transfers.
//   WaveRtPeriod   the engine's work per notification (the position read
//                  through the pin's file and the copy of what moved), mean,
//                  99.9th percentile and maximum in microseconds; the
//                  reference is a copy of one period's bytes in the same
//                  run, and period_over_copy the mean's ratio to it
#include "audiodriverservice.h"
#include "audioendpoint.h"
#include "enginestream.h"
#include "probeunit.h"

#include <simkm/devices.h>
#include <simkm/machine.h>
#include <simkm/pnp.h>
#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr ULONG kRate = 192000;
constexpr ULONG kTransfers = 10000;
constexpr ULONG kFramesPerTransfer = 32;  // SuperSpeed at 192000 Hz

double CopyMicroseconds(size_t bytes) {
    std::vector<unsigned char> from(bytes, 1), to(bytes);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 1000;
}

void BM_WaveRtPeriod(benchmark::State& state) {
    simkm::Boot();
    qtr5tools::RegisterAudioDriver();
    std::vector<double> samples;
    std::mutex lock;
    {
        simkm::usb::Bus bus;
        qtr5sim::UnitConfig config;
        config.padPackets = true;
        simkm::usb::PortId port = qtr5tools::PlugAtRate(bus, config, kRate);
        {
            auto paths = qtr5engine::WaveRtFilterPaths(simkm::pnp::InstanceIdOf(qtr5tools::AudioPdo(bus, port)));
            std::unique_ptr<qtr5engine::Filter> filter;
            std::unique_ptr<qtr5engine::Pin> render, capture;
            KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = {};
            ULONG renderPin = 0, capturePin = 0;
            const bool open = !paths.empty() && NT_SUCCESS(qtr5engine::Filter::Open(paths[0], &filter)) &&
                              NT_SUCCESS(filter->FindStreamingPin(false, &renderPin)) &&
                              NT_SUCCESS(filter->FindStreamingPin(true, &capturePin)) &&
                              NT_SUCCESS(filter->Intersect(renderPin, {2, 32}, &format)) &&
                              NT_SUCCESS(filter->CreatePin(renderPin, &format.DataFormat, &render)) &&
                              NT_SUCCESS(filter->CreatePin(capturePin, &format.DataFormat, &capture));
            if (!open) state.SkipWithError("the WaveRT filter did not open");
            for (auto _ : state) {
                if (!open) break;
                qtr5engine::StreamSettings settings;
                settings.channels = 2;
                settings.bits = 32;
                settings.bufferFrames = kRate / 100;
                settings.onServiced = [&](double us) {
                    std::lock_guard<std::mutex> g(lock);
                    samples.push_back(us);
                };
                qtr5engine::StreamSettings captureSettings = settings;
                captureSettings.capture = true;
                qtr5engine::EngineStream playback(render.get(), settings, nullptr, nullptr);
                qtr5engine::EngineStream recording(capture.get(), captureSettings, nullptr, nullptr);
                recording.Start();
                playback.Start();
                recording.WaitForFrames(uint64_t{kTransfers} * kFramesPerTransfer, std::chrono::seconds(120));
                playback.Stop();
                recording.Stop();
            }
        }
        qtr5tools::UnplugUnit(bus, port);
    }
    simkm::devices::WaitForIdle();
    simkm::Shutdown();
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    double total = 0;
    for (double s : samples) total += s;
    const double mean = total / samples.size();
    const double copy = CopyMicroseconds((kRate / 200) * 8);
    state.counters["periods"] = static_cast<double>(samples.size());
    state.counters["mean_us"] = mean;
    state.counters["p999_us"] = samples[std::min(samples.size() - 1, samples.size() * 999 / 1000)];
    state.counters["max_us"] = samples.back();
    state.counters["copy_us"] = copy;
    state.counters["period_over_copy"] = copy > 0 ? mean / copy : 0;
}
BENCHMARK(BM_WaveRtPeriod)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
