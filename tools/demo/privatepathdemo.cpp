// Demo step: the private path. A host in this process serves a machine with
// the driver and one unit in loopback; the simulated audio engine plays a
// tone through the unit's WaveRT filter on channels 1 and 2 while a separate
// client process streams a signal of its own through the unit's "\asio" file
// for a few seconds. The client finds its signal in what it reads, sample for
// sample, and the tone on top of it in the first two slots: both sources are
// summed in the one render ring and come back in the one capture ring.
#include "privatepathdemo.h"

#include "audiodriverservice.h"
#include "programs.h"
#include "statedir.h"
#include "audioendpoint.h"
#include "enginestream.h"
#include "probeunit.h"

#include <simkm/devices.h>
#include <simkm/pnp.h>
#include <simkm/usbbus.h>

#include <qtr5host/host.h>

#include "sim/qtr5unit.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

namespace demo {
namespace {

constexpr ULONG kRate = 48000;
constexpr ULONG kBufferFrames = 256;
constexpr unsigned kPeriods = 600;  // 3.2 s of the unit's clock
constexpr double kTimeScale = 0.5;

LONG Tone(uint64_t frame, unsigned channel) {
    const double phase = 2 * 3.14159265358979 * 997.0 * (channel + 1) * static_cast<double>(frame) / kRate;
    return static_cast<LONG>(std::sin(phase) * 0x30000000);
}

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

int RunClient(const std::string& path) {
    return qtr5test::RunProgram({QTR5_ASIO_CLIENT_PROGRAM, path, std::to_string(kBufferFrames), std::to_string(kPeriods)});
}

// The machine of the host: the driver and the unit.
struct Machine {
    std::unique_ptr<simkm::usb::Bus> bus;
    std::u16string instanceId;

    void Start() {
        qtr5tools::RegisterAudioDriver();
        bus = std::make_unique<simkm::usb::Bus>();
        qtr5sim::UnitConfig config;
        config.serial = qtr5sim::UnitSerial(12);
        config.padPackets = true;
        simkm::usb::PortOptions options;
        options.timeScale = kTimeScale;
        simkm::usb::PortId port = qtr5tools::PlugAtRate(*bus, config, kRate, options);
        instanceId = simkm::pnp::InstanceIdOf(qtr5tools::AudioPdo(*bus, port));
    }
    void Stop() {
        bus.reset();
        simkm::devices::WaitForIdle();
    }
    // The unit's private path: its WaveRT interface with "asio" for the reference.
    std::u16string AsioPath() const {
        for (const auto& i : simkm::pnp::Interfaces(nullptr, true)) {
            if (i.instanceId != instanceId || i.reference.rfind(u"wave_", 0) != 0) continue;
            return i.userPath.substr(0, i.userPath.size() - i.reference.size()) + u"asio";
        }
        return u"";
    }
};

// The tone plays through the WaveRT filter while the client streams.
bool ClientBesideTone(const Machine& machine) {
    auto paths = qtr5engine::WaveRtFilterPaths(machine.instanceId);
    std::unique_ptr<qtr5engine::Filter> filter;
    std::unique_ptr<qtr5engine::Pin> render;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = {};
    ULONG renderPin = 0;
    if (paths.empty() || !NT_SUCCESS(qtr5engine::Filter::Open(paths[0], &filter)) ||
        !NT_SUCCESS(filter->FindStreamingPin(false, &renderPin)) ||
        !NT_SUCCESS(filter->Intersect(renderPin, {2, 32}, &format)) ||
        !NT_SUCCESS(filter->CreatePin(renderPin, &format.DataFormat, &render))) {
        std::printf("  the WaveRT filter could not be opened\n");
        return false;
    }
    qtr5engine::StreamSettings settings;
    settings.channels = 2;
    settings.bits = 32;
    settings.bufferFrames = kRate / 100;
    qtr5engine::EngineStream playback(
        render.get(), settings,
        [](uint64_t first, ULONG frames, LONG* s) {
            for (ULONG f = 0; f < frames; ++f)
                for (unsigned c = 0; c < 2; ++c) s[f * 2 + c] = Tone(first + f, c);
        },
        nullptr);
    if (!NT_SUCCESS(playback.Start())) {
        std::printf("  the tone did not start\n");
        return false;
    }
    std::printf("  Windows audio plays a 997 Hz tone on channels 1-2 of %s\n", Narrow(paths[0]).c_str());
    const std::string path = Narrow(machine.AsioPath());
    std::printf("  a client process streams %u periods of %lu frames through %s\n", kPeriods,
                static_cast<unsigned long>(kBufferFrames), path.c_str());
    std::fflush(stdout);
    const int client = RunClient(path);
    playback.Stop();
    std::printf("  client exit code %d\n", client);
    return client == 0;
}

}  // namespace

bool RunPrivatePathDemo() {
    std::printf("== The private path beside Windows audio ==\n");
    StateDir stateDir;
    if (!stateDir.Made()) return false;
    Machine machine;
    qtr5host::HostConfig config;
    config.stateDir = stateDir.path();
    config.afterStart = [&machine] { machine.Start(); };
    config.beforeStop = [&machine] { machine.Stop(); };
    bool ok = false;
    {
        qtr5host::Host host(config);
        std::string error;
        if (host.Start(&error)) {
            ok = ClientBesideTone(machine);
        } else {
            std::printf("  the host did not start: %s\n", error.c_str());
        }
        host.Stop();
    }
    std::printf("  private path demo: %s\n", ok ? "ok" : "FAILED");
    return ok;
}

}  // namespace demo
