// A unit in loopback on a booted machine with the driver loaded, reached as
// Windows audio reaches it: through its WaveRT filter, with the simulated
// audio engine. Helpers open a direction's pin by intersection and stream a
// known signal through it.
#pragma once

#include "adaptercommon_testpeer.h"
#include "drivermachine.h"

#include "audioendpoint.h"
#include "enginestream.h"

#include <cstdint>
#include <memory>

namespace waverttest {

using namespace qtr5engine;
using adaptertest::DriverMachine;
using qtr5sim::Speed;

#ifdef QTR5_SANITIZED
constexpr double kUnitTimeScale = 1.0 / 16;
#else
constexpr double kUnitTimeScale = 1.0 / 4;
#endif

// The test signal: every frame and channel differ and no sample is 0, in
// the top `bits` bits of a left-justified sample.
inline LONG SignalValue(uint64_t frame, unsigned channel, unsigned bits) {
    uint64_t x = (frame << 6 | channel) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    uint32_t value = static_cast<uint32_t>(x >> 17) & (0xFFFFFFFFu << (32 - bits));
    if (value == 0) value = 1u << (32 - bits);
    return static_cast<LONG>(value);
}

class WaveRtUnit {
public:
    explicit WaveRtUnit(Speed speed = Speed::Super, ULONG rate = 0, qtr5sim::UnitConfig config = {},
                        double timeScale = kUnitTimeScale) {
        config.speed = speed;
        config.padPackets = true;
        simkm::usb::PortOptions options;
        options.timeScale = timeScale;
        if (rate != 0 && speed != Speed::Full) {
            simkm::usb::PortId first = machine_.Plug(config, options);
            std::u16string instance = simkm::pnp::InstanceIdOf(machine_.Pdo(first));
            machine_.Unplug(first);
            DriverMachine::SetHardwareDword(instance, u"PublicSampleRate", rate);
        }
        port_ = machine_.Plug(config, options);
        instance_ = simkm::pnp::InstanceIdOf(machine_.Pdo(port_));
        OpenFilter();
    }

    // The unit's current filter, opened again.
    NTSTATUS OpenFilter() {
        filter_.reset();
        auto paths = WaveRtFilterPaths(instance_);
        if (paths.size() != 1) return STATUS_OBJECT_NAME_NOT_FOUND;
        path_ = paths[0];
        return Filter::Open(path_, &filter_);
    }

    NTSTATUS OpenPin(bool capture, const FormatRequest& request, std::unique_ptr<Pin>* pin,
                     KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format = nullptr) {
        ULONG id = 0;
        NTSTATUS status = filter_->FindStreamingPin(capture, &id);
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE negotiated = {};
        if (NT_SUCCESS(status)) status = filter_->Intersect(id, request, &negotiated);
        if (NT_SUCCESS(status)) status = filter_->CreatePin(id, &negotiated.DataFormat, pin);
        if (format) *format = negotiated;
        return status;
    }

    // The largest channel count a direction's pin offers at the current rate.
    ULONG MaximumChannels(bool capture) {
        ULONG id = 0;
        std::vector<KSDATARANGE_AUDIO> ranges;
        if (!NT_SUCCESS(filter_->FindStreamingPin(capture, &id)) || !NT_SUCCESS(filter_->DataRanges(id, &ranges)))
            return 0;
        ULONG most = 0;
        for (const auto& r : ranges) most = r.MaximumChannels > most ? r.MaximumChannels : most;
        return most;
    }

    void Unplug() {
        filter_.reset();
        machine_.Unplug(port_);
    }

    Filter& GetFilter() { return *filter_; }
    const std::u16string& Path() const { return path_; }
    DriverMachine& Machine() { return machine_; }
    qtr5sim::Qtr5Unit& Unit() { return machine_.Unit(port_); }
    CAdapterCommon* Adapter() { return DriverMachine::Adapter(machine_.Pdo(port_)); }
    PDEVICE_OBJECT Pdo() { return machine_.Pdo(port_); }

private:
    DriverMachine machine_;
    simkm::usb::PortId port_ = 0;
    std::u16string instance_;
    std::u16string path_;
    std::unique_ptr<Filter> filter_;
};

inline StreamSettings Settings(bool capture, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format, ULONG bufferFrames) {
    StreamSettings s;
    s.capture = capture;
    s.channels = format.WaveFormatExt.Format.nChannels;
    s.bits = format.WaveFormatExt.Format.wBitsPerSample;
    s.bufferFrames = bufferFrames;
    return s;
}

inline RenderSource SignalSource(ULONG channels, ULONG bits) {
    return [channels, bits](uint64_t first, ULONG frames, LONG* samples) {
        for (ULONG f = 0; f < frames; ++f)
            for (ULONG c = 0; c < channels; ++c) samples[f * channels + c] = SignalValue(first + f, c, bits);
    };
}

// Checks captured frames against the signal from the first non-silent frame on.
struct SignalCheck {
    ULONG channels = 2;  // of the capture format
    ULONG checked = 2;   // channels both formats and the device carry
    ULONG bits = 16;
    int64_t delay = -1;  // capture frame of render frame 0
    uint64_t verified = 0;
    uint64_t mismatches = 0;

    void Take(uint64_t first, ULONG frames, const LONG* samples) {
        for (ULONG f = 0; f < frames; ++f) {
            const LONG* frame = samples + static_cast<size_t>(f) * channels;
            if (delay < 0) {
                bool silent = true;
                for (ULONG c = 0; c < checked; ++c) silent = silent && frame[c] == 0;
                if (silent) continue;
                delay = static_cast<int64_t>(first + f);
            }
            const uint64_t played = first + f - static_cast<uint64_t>(delay);
            bool same = true;
            for (ULONG c = 0; c < checked; ++c) same = same && frame[c] == SignalValue(played, c, bits);
            mismatches += same ? 0 : 1;
            ++verified;
        }
    }
};

}  // namespace waverttest
