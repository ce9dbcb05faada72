// Demo step: Windows audio through the WaveRT filter. The simulated audio
// engine opens each unit's filter as Windows audio does, negotiates a format
// by intersection, plays a tone through the render pin and records it through
// the capture pin while the unit loops its playback back, checks every
// recorded sample, and sets and reads back one channel's volume.
#include "wavertdemo.h"

#include "adaptercommon.h"
#include "adaptercommon_testpeer.h"
#include "audiodriverservice.h"
#include "audioendpoint.h"
#include "enginestream.h"
#include "probeunit.h"

#include <simkm/pnp.h>

#include "sim/qtr5unit.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace demo {
namespace {

constexpr double kSeconds = 1.0;
// The unit's clock runs at half of real time, so a second of audio takes about two seconds to
// play.
constexpr double kTimeScale = 0.5;

// A 997 Hz tone, a little different per channel, in the top bits of a sample.
LONG Tone(uint64_t frame, unsigned channel, ULONG rate, ULONG bits) {
    const double phase = 2 * 3.14159265358979 * 997.0 * (channel + 1) * static_cast<double>(frame) / rate;
    // 0x40000000 is half of full scale, so the product fits a LONG at either peak.
    const LONG value = static_cast<LONG>(std::sin(phase) * 0x40000000);
    // Clears the bits below the sample's depth: 24 bits give the mask 0xFFFFFF00. The depth must
    // be from 1 to 32, as 0 would shift by the whole word.
    return static_cast<LONG>(static_cast<uint32_t>(value) & (0xFFFFFFFFu << (32 - bits)));
}

// Checks a recording that arrives in pieces. A negative delay means the tone has not been heard
// yet; once found, the delay stays fixed and later frames must follow without a break. wrong
// counts frames, not samples.
struct ToneCheck {
    ULONG rate = 0, bits = 0, channels = 2;
    int64_t delay = -1;
    uint64_t verified = 0, wrong = 0;
    void Take(uint64_t first, ULONG frames, const LONG* samples) {
        for (ULONG f = 0; f < frames; ++f) {
            const LONG* frame = samples + f * channels;
            if (delay < 0) {
                // Leading silence is skipped and not counted as verified. Reading frame[1]
                // requires at least two channels.
                if (frame[0] == 0 && frame[1] == 0) continue;
                // If the first sound is recorded frame 1201, it is tone frame 1, and the delay is
                // 1200.
                delay = static_cast<int64_t>(first + f) - 1;  // render frame 0 of the tone is silent
            }
            const uint64_t played = first + f - static_cast<uint64_t>(delay);
            bool same = true;
            // An exact comparison works because playback computes its samples with the same
            // function, rate and depth. Silence inside the tone counts as wrong.
            for (ULONG c = 0; c < channels; ++c) same = same && frame[c] == Tone(played, c, rate, bits);
            wrong += same ? 0 : 1;
            ++verified;
        }
    }
};

bool ToneThrough(simkm::usb::Bus& bus, qtr5sim::Speed speed, ULONG rate, unsigned serial) {
    qtr5sim::UnitConfig config;
    config.serial = qtr5sim::UnitSerial(serial);
    config.speed = speed;
    config.padPackets = true;
    simkm::usb::PortOptions options;
    options.timeScale = kTimeScale;
    std::shared_ptr<qtr5sim::Qtr5Unit> unit;
    simkm::usb::PortId port = qtr5tools::PlugAtRate(bus, config, rate, options, &unit);
    PDEVICE_OBJECT pdo = qtr5tools::AudioPdo(bus, port);
    bool ok = false;
    {
        auto paths = qtr5engine::WaveRtFilterPaths(simkm::pnp::InstanceIdOf(pdo));
        std::unique_ptr<qtr5engine::Filter> filter;
        // Declared after the filter, so the pins are released before it.
        std::unique_ptr<qtr5engine::Pin> render, capture;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE renderFormat = {}, captureFormat = {};
        ULONG renderPin = 0, capturePin = 0;
        // Each call needs the results of the ones before it, and the chain stops at the first
        // failure. Two channels of 24 bits are requested on both pins, matching the check and the
        // stream settings below.
        ok = !paths.empty() && NT_SUCCESS(qtr5engine::Filter::Open(paths[0], &filter)) &&
             NT_SUCCESS(filter->FindStreamingPin(false, &renderPin)) &&
             NT_SUCCESS(filter->FindStreamingPin(true, &capturePin)) &&
             NT_SUCCESS(filter->Intersect(renderPin, {2, 24}, &renderFormat)) &&
             NT_SUCCESS(filter->Intersect(capturePin, {2, 24}, &captureFormat)) &&
             NT_SUCCESS(filter->CreatePin(renderPin, &renderFormat.DataFormat, &render)) &&
             NT_SUCCESS(filter->CreatePin(capturePin, &captureFormat.DataFormat, &capture));
        if (!ok) {
            std::printf("  the WaveRT filter of unit %u could not be opened\n", serial);
        } else {
            const WAVEFORMATEX& w = renderFormat.WaveFormatExt.Format;
            std::printf("  unit %u: negotiated %u channels of %u bits at %u Hz (block %u, %u bytes/s)\n", serial,
                        w.nChannels, w.wBitsPerSample, static_cast<unsigned>(w.nSamplesPerSec), w.nBlockAlign,
                        static_cast<unsigned>(w.nAvgBytesPerSec));
            ToneCheck check;
            check.rate = rate;
            check.bits = 24;
            // Guards check, which the recording callback fills and this function reads.
            std::mutex lock;
            qtr5engine::StreamSettings settings;
            settings.channels = 2;
            settings.bits = 24;
            // A hundredth of a second: 480 frames at 48000 Hz, 960 at 96000 Hz.
            settings.bufferFrames = rate / 100;
            qtr5engine::StreamSettings captureSettings = settings;
            captureSettings.capture = true;
            // The callback refers to check and lock, so both are declared earlier and outlive the
            // stream.
            qtr5engine::EngineStream recording(capture.get(), captureSettings, nullptr,
                                               [&](uint64_t first, ULONG frames, const LONG* s) {
                                                   std::lock_guard<std::mutex> g(lock);
                                                   check.Take(first, frames, s);
                                               });
            qtr5engine::EngineStream playback(
                render.get(), settings,
                [rate](uint64_t first, ULONG frames, LONG* s) {
                    // The tone is computed from the stream's own frame number, so it continues
                    // smoothly from one call to the next.
                    for (ULONG f = 0; f < frames; ++f)
                        for (unsigned c = 0; c < 2; ++c) s[f * 2 + c] = Tone(first + f, c, rate, 24);
                },
                nullptr);
            const uint64_t target = static_cast<uint64_t>(kSeconds * rate);
            // Recording starts first, so that the beginning of the tone is not missed. The extra
            // fifth of a second leaves room for the round trip: at 48000 Hz the wait is for 57600
            // frames, with a limit of 60 seconds.
            ok = NT_SUCCESS(recording.Start()) && NT_SUCCESS(playback.Start()) &&
                 recording.WaitForFrames(target + rate / 5, std::chrono::seconds(60));
            playback.Stop();
            recording.Stop();
            CAdapterCommon* adapter = qtr5tools::AdapterOf(pdo);
            // Read while the pins are still open; without an adapter the value is 0 and the
            // pipeline figure shrinks to the loopback delay.
            const ULONG unitFrames =
                adapter ? adapter->BytesToFrames(TRUE, AdapterPeer(adapter).GetTransferBytes(TRUE)) : 0;
            std::lock_guard<std::mutex> g(lock);
            const long long pipeline =
                static_cast<long long>((RENDER_MIX_DISTANCE + 1) * unitFrames) + unit->Config().loopbackDelayFrames;
            std::printf(
                "          %llu frames verified, %llu wrong; round trip %lld frames (%.2f ms) from the capture "
                "pin's start, the pipeline's own %lld (mix distance and loopback) plus the render pin's later start\n",
                static_cast<unsigned long long>(check.verified), static_cast<unsigned long long>(check.wrong),
                static_cast<long long>(check.delay), 1000.0 * check.delay / rate, pipeline);
            // Half the target is enough, 24000 frames at 48000 Hz, since the leading silence is
            // not verified. The delay has just a lower bound, because the render pin's later start
            // adds to it.
            ok = ok && check.wrong == 0 && check.verified >= target / 2 && check.delay >= pipeline;
            LONG level = 0;
            const std::vector<ULONG> nodes = filter->NodesOffering(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL);
            // Volume levels are in steps of 1/65536 dB, so -6 dB is -393216. Channel index 0 is
            // the one printed as channel 1.
            const bool volume = !nodes.empty() && NT_SUCCESS(filter->SetVolume(nodes[0], 0, -6 * 65536)) &&
                                NT_SUCCESS(filter->GetVolume(nodes[0], 0, &level));
            std::printf("          volume node %u, channel 1 set to -6 dB, read back %.2f dB%s\n",
                        nodes.empty() ? 0u : static_cast<unsigned>(nodes[0]), level / 65536.0,
                        volume ? "" : " (FAILED)");
            ok = ok && volume && level == -6 * 65536;
        }
    }
    // Reached after the inner block has closed the streams, pins and filter, so nothing holds the
    // unit open when it is unplugged.
    qtr5tools::UnplugUnit(bus, port);
    return ok;
}

}  // namespace

bool RunWaveRtDemo(simkm::usb::Bus& bus) {
    std::printf("Windows audio through the WaveRT filter, the unit in loopback\n");
    NTSTATUS status = qtr5tools::RegisterAudioDriver();
    // A name collision means the driver service is already registered, which is just as good here.
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_COLLISION) {
        std::printf("  the driver service could not be registered\n");
        return false;
    }
    bool ok = ToneThrough(bus, qtr5sim::Speed::Super, 48000, 10);
    // The HighSpeed unit gets its run even if the SuperSpeed one failed.
    ok = ToneThrough(bus, qtr5sim::Speed::High, 96000, 11) && ok;
    std::printf("  %s\n", ok ? "the tone came back intact through WaveRT" : "FAILED");
    return ok;
}

}  // namespace demo
