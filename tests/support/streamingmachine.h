// The streaming engine on a booted machine: the driver loaded through PnP on
// a plugged unit (padded packets, loopback), with the WaveRT probe registered
// as the miniport that the engine calls back (see wavertprobe.h).
#pragma once

#include "adaptercommon.h"
#include "adaptercommon_testpeer.h"
#include "drivermachine.h"
#include "waituntil.h"
#include "wavertprobe.h"

#include <mmreg.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace streamingtest {

using adaptertest::DriverMachine;
using qtr5sim::Speed;
using qtr5sim::UnitConfig;

// Waits that a slow machine still meets: tens of seconds.
constexpr LONGLONG kLongWait = -60LL * 1000 * 1000 * 10;

// The unit's clock runs slower than real time, so that a loaded machine, or
// one slowed by sanitizers, still gives the streaming threads and DPCs the
// margins that the engine is built for.
#ifdef QTR5_SANITIZED
constexpr double kUnitTimeScale = 1.0 / 16;
#else
constexpr double kUnitTimeScale = 1.0 / 4;
#endif

// A run on the unit's clock is judged only when the machine kept up with
// that clock. One that fell behind (capture packets dropped, the unit out of
// playback data or of capture transfers) proves nothing about the engine: it
// runs again, by default with the clock at half the speed, and the last of
// the runs is judged.
constexpr int kRunRetries = 4;

template <class Result, class Run>
Result RunKeepingUp(double timeScale, Run run, double slowdown = 2) {
    for (int attempt = 0;; ++attempt, timeScale /= slowdown) {
        Result result = run(timeScale);
        if (result.keptUp || attempt == kRunRetries || ::testing::Test::HasFatalFailure()) return result;
        std::printf("the machine fell behind the unit's clock at scale %g: run again\n", timeScale);
    }
}

// Both directions held by that many users, with their threads while any.
inline void ExpectBothRunning(CAdapterCommon* adapter, LONG users) {
    EXPECT_EQ(AdapterPeer(adapter).GetRunCount(TRUE), users);
    EXPECT_EQ(AdapterPeer(adapter).GetRunCount(FALSE), users);
    EXPECT_EQ(AdapterPeer(adapter).HasStreamThread(TRUE) != FALSE, users != 0);
    EXPECT_EQ(AdapterPeer(adapter).HasStreamThread(FALSE) != FALSE, users != 0);
}

inline bool WaitFor(PKEVENT event, LONGLONG timeout = kLongWait) {
    LARGE_INTEGER due;
    due.QuadPart = timeout;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &due) == STATUS_SUCCESS;
}

using testwait::WaitUntil;

using qtr5tools::CarriesSignal;
using qtr5tools::SignalSample;
using qtr5tools::WaveRtProbe;
using qtr5tools::WaveRtReport;

// A unit plugged at a rate, its driver started, the stand-in registered.
class StreamingUnit {
public:
    // Without the stand-in the port's own WaveRT miniport stays registered.
    explicit StreamingUnit(UnitConfig config, ULONG rate = 0, bool standIn = true, double timeScale = kUnitTimeScale) {
        config.padPackets = true;
        speed_ = config.speed;
        simkm::usb::PortOptions options;
        options.timeScale = timeScale;
        if (rate != 0 && config.speed != Speed::Full) {
            // Plugged once to learn its device node, given the rate, plugged again.
            simkm::usb::PortId first = machine_.Plug(config, options);
            std::u16string instance = simkm::pnp::InstanceIdOf(machine_.Pdo(first));
            machine_.Unplug(first);
            DriverMachine::SetHardwareDword(instance, u"PublicSampleRate", rate);
        }
        port_ = machine_.Plug(config, options);
        adapter_ = DriverMachine::Adapter(machine_.Pdo(port_));
        if (adapter_ != nullptr && standIn) waveRt_.Attach(adapter_);
    }
    ~StreamingUnit() { waveRt_.Detach(); }

    // Surprise removal and removal of the unit; the adapter goes with it.
    void Unplug() {
        waveRt_.Detach();
        machine_.Unplug(port_);
        adapter_ = nullptr;
    }
    StreamingUnit(const StreamingUnit&) = delete;
    StreamingUnit& operator=(const StreamingUnit&) = delete;

    CAdapterCommon* Adapter() const { return adapter_; }
    WaveRtProbe& WaveRt() { return waveRt_; }
    qtr5sim::Qtr5Unit& Unit() { return machine_.Unit(port_); }
    DriverMachine& Machine() { return machine_; }
    simkm::usb::PortId Port() const { return port_; }
    Speed BusSpeed() const { return speed_; }
    ULONG Rate() const {
        ULONG rate = 0;
        adapter_->GetSampleRate(&rate);
        return rate;
    }
    // Frames one capture transfer carries.
    ULONG FramesPerTransfer() const {
        return adapter_->BytesToFrames(TRUE, AdapterPeer(adapter_).GetTransferBytes(TRUE));
    }

    NTSTATUS Open(BOOLEAN capture, ULONG channels, ULONG bits) {
        return adapter_->SetStreamFormat(capture, WAVE_FORMAT_PCM, channels, bits, Rate());
    }

private:
    DriverMachine machine_;
    simkm::usb::PortId port_ = 0;
    Speed speed_ = Speed::Super;
    CAdapterCommon* adapter_ = nullptr;
    WaveRtProbe waveRt_;
};

}  // namespace streamingtest
