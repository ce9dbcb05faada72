// Demo step: the streaming engine in full duplex. The WaveRT probe stands in
// for the WaveRT stream on both sides; the unit loops its playback back into
// its capture, so every captured frame can be checked against what was played.
#include "streamingdemo.h"
#include "adaptercommon_testpeer.h"

#include "audiodriverservice.h"
#include "probeunit.h"
#include "wavertprobe.h"

#include <mmreg.h>
#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

#include <cstdio>

namespace demo {
namespace {

constexpr ULONG kChannels = 32;
constexpr ULONG kBits = 32;
constexpr double kSeconds = 2.0;

bool Wait(PKEVENT event) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -60LL * 1000 * 1000 * 10;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// What one run at a rate saw.
struct StreamRun {
    bool started = false;
    bool intact = false;  // every frame verified, none wrong, at the pipeline's delay
    bool keptUp = false;  // no capture packet dropped, the unit never out of data or transfers
};

StreamRun StreamAt(simkm::usb::Bus& bus, ULONG rate, unsigned serial, double timeScale) {
    StreamRun run;
    qtr5sim::UnitConfig config;
    config.serial = qtr5sim::UnitSerial(serial);
    config.padPackets = true;
    simkm::usb::PortOptions options;
    options.timeScale = timeScale;
    std::shared_ptr<qtr5sim::Qtr5Unit> unit;
    simkm::usb::PortId port = qtr5tools::PlugAtRate(bus, config, rate, options, &unit);
    CAdapterCommon* adapter = qtr5tools::AdapterOf(qtr5tools::AudioPdo(bus, port));
    if (adapter == nullptr) {
        std::printf("  %u Hz: the unit's function did not start\n", (unsigned)rate);
        qtr5tools::UnplugUnit(bus, port);
        return run;
    }
    qtr5tools::WaveRtProbe probe;
    probe.Attach(adapter);
    const uint64_t target = static_cast<uint64_t>(kSeconds * rate);
    probe.Prepare(kChannels, kBits, kChannels, kBits, rate / 10 + 7, target, kChannels);
    bool ok = adapter->SetStreamFormat(FALSE, WAVE_FORMAT_PCM, kChannels, kBits, rate) == STATUS_SUCCESS &&
              adapter->SetStreamFormat(TRUE, WAVE_FORMAT_PCM, kChannels, kBits, rate) == STATUS_SUCCESS;
    adapter->SetWaveRtActive(FALSE);
    adapter->SetWaveRtActive(TRUE);
    ok = ok && adapter->StartStream(FALSE) == STATUS_SUCCESS;
    // The unit's counters when the signal came back and at the end: the run
    // is judged only over what lies between.
    const bool back = ok && Wait(probe.SignalBack());
    const qtr5sim::StreamCounters early = unit->Counters();
    const bool finished = back && Wait(probe.Done());
    const qtr5sim::StreamCounters counters = unit->Counters();
    adapter->ClearWaveRtActive(TRUE);
    adapter->ClearWaveRtActive(FALSE);
    if (ok) adapter->StopStream(FALSE);
    adapter->CloseStream(TRUE);
    adapter->CloseStream(FALSE);
    const ULONG framesPerTransfer = adapter->BytesToFrames(TRUE, AdapterPeer(adapter).GetTransferBytes(TRUE));
    ULONG xruns = 0;
    adapter->GetXrunCount(&xruns);
    probe.Detach();
    qtr5tools::UnplugUnit(bus, port);

    const qtr5tools::WaveRtReport report = probe.Report();
    // Render frame 0 goes 65 render units into the ring, then through the
    // unit's loopback; the unit's playback began after its capture by the
    // frames it captured and did not play.
    const int64_t pipeline =
        static_cast<int64_t>((RENDER_MIX_DISTANCE + 1) * framesPerTransfer) + unit->Config().loopbackDelayFrames +
        static_cast<int64_t>(counters.framesCaptured - counters.framesPlayed) - static_cast<int64_t>(counters.overruns);
    std::printf("  %6u Hz, %u channels of %u bits: %llu frames played, %llu captured, %llu verified, %llu wrong\n",
                (unsigned)rate, (unsigned)kChannels, (unsigned)kBits, (unsigned long long)report.renderFrames,
                (unsigned long long)report.captureFrames, (unsigned long long)report.verifiedFrames,
                (unsigned long long)report.mismatches);
    std::printf("          round trip %lld frames (%.2f ms), the pipeline's own %lld; %u packets dropped\n",
                (long long)report.delay, 1000.0 * report.delay / rate, (long long)pipeline, (unsigned)xruns);
    run.started = ok;
    run.intact =
        finished && report.mismatches == 0 && report.verifiedFrames >= target && report.delay == pipeline && xruns == 0;
    run.keptUp = ok && xruns == 0 && counters.underruns == early.underruns && counters.overruns == early.overruns;
    return run;
}

// At real time first. A machine too busy to keep up with the unit's clock
// drops audio that proves nothing about the engine: the run is repeated with
// the unit's clock slowed down, twice at most.
bool StreamKeepingUp(simkm::usb::Bus& bus, ULONG rate, unsigned serial) {
    double timeScale = 1;
    for (int attempt = 0;; ++attempt, timeScale /= 2) {
        const StreamRun run = StreamAt(bus, rate, serial, timeScale);
        if (run.intact || !run.started || run.keptUp || attempt == 2) return run.intact;
        std::printf("          the machine fell behind the unit's clock: again with the clock at %g of real time\n",
                    timeScale / 2);
    }
}

}  // namespace

bool RunStreamingDemo(simkm::usb::Bus& bus) {
    std::printf("Full-duplex streaming through a unit in loopback\n");
    NTSTATUS status = qtr5tools::RegisterAudioDriver();
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_COLLISION) {
        std::printf("  the driver service could not be registered\n");
        return false;
    }
    bool ok = StreamKeepingUp(bus, 48000, 8);
    ok = StreamKeepingUp(bus, 192000, 9) && ok;
    std::printf("  %s\n", ok ? "every frame came back intact" : "FAILED");
    return ok;
}

}  // namespace demo
