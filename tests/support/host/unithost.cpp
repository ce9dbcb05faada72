// Test support: the host with the kernel driver and one plugged unit.
#include "unithost.h"

#include "adaptercommon.h"
#include "adaptercommon_testpeer.h"
#include "audiodriverservice.h"
#include "driverentry.h"
#include "asiocontrol.h"
#include "marginformula.h"
#include "wavertprobe.h"

#include <mmreg.h>

#include <simkm/devices.h>
#include <simkm/pnp.h>
#include <simkm/registry.h>
#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

#include <algorithm>

namespace qtr5test {

// What lives between the host's start and stop hooks. ports, unitsByIndex, pluggedUnits and
// removedUnits grow together in Start and share one index. A removed unit is only marked in them,
// so the indexes of the others stay valid until Stop clears all four.
struct UnitHost::Impl {
    UnitOptions options;
    std::unique_ptr<simkm::usb::Bus> bus;
    std::vector<simkm::usb::PortId> ports;  // by unit; port 0 also `port`
    std::vector<bool> pluggedUnits;
    simkm::usb::PortId port{};
    std::shared_ptr<qtr5sim::Qtr5Unit> unit;  // the last plugged
    std::vector<std::shared_ptr<qtr5sim::Qtr5Unit>> unitsByIndex;
    bool plugged = false;
    std::unique_ptr<TestHost> host;
    std::vector<bool> removedUnits;  // surprise-removed, PDOs not deleted yet
    qtr5tools::WaveRtProbe waveRt;
    bool waveRtPlaying = false;
    // The port's own miniport, held while the probe takes its place and put back after.
    IMiniportWaveRTPrivate* portMiniport = nullptr;
    std::vector<LONG> wavePattern;

    // A single unit is not a last one: with units = 1 the lastUnit options have no effect.
    bool IsLast(unsigned index) const { return options.units > 1 && index + 1 == options.units; }

    qtr5sim::UnitConfig Config(unsigned index = 0) const {
        qtr5sim::UnitConfig config;
        const bool super = options.superSpeed && !(IsLast(index) && options.lastUnitHighSpeed);
        config.speed = super ? qtr5sim::Speed::Super : qtr5sim::Speed::High;
        config.padPackets = true;
        // Unit 0 keeps the default serial; index 1 becomes VQ5-000102 and index 2 VQ5-000103. The
        // serial depends on the index alone, so a unit plugged again comes back as the same
        // device.
        if (index > 0) config.serial = "VQ5-00010" + std::to_string(index + 1);
        return config;
    }

    simkm::usb::PortId PlugOnce(unsigned index = 0) {
        simkm::usb::PortOptions portOptions;
        // With a timeScale of 0.25 and a ratio of 1.001 the last unit runs at 0.25025 and drifts
        // against the others.
        portOptions.timeScale = options.timeScale * (IsLast(index) ? options.lastUnitClockRatio : 1.0);
        unit = qtr5sim::MakeUnit(Config(index));
        simkm::usb::PortId id = bus->Plug(unit, portOptions);
        simkm::devices::WaitForIdle();
        return id;
    }

    PDEVICE_OBJECT Pdo(size_t function, unsigned index = 0) const {
        // A surprise-removed unit still passes this check: its entry in pluggedUnits is cleared by
        // DeletePdos, not by the removal.
        if (index >= ports.size() || !pluggedUnits[index]) return nullptr;
        std::vector<simkm::usb::FunctionInfo> functions = bus->Functions(ports[index]);
        return function < functions.size() ? functions[function].pdo : nullptr;
    }

    // The function's interface path with its reference string, or with "\asio" in its place.
    std::u16string Path(size_t function, bool asio, unsigned index = 0) const {
        PDEVICE_OBJECT pdo = Pdo(function, index);
        if (pdo == nullptr) return u"";
        const std::u16string instance = simkm::pnp::InstanceIdOf(pdo);
        for (const auto& i : simkm::pnp::Interfaces(nullptr, true)) {
            if (i.instanceId != instance || i.reference.empty()) continue;
            if (!asio) return i.userPath;
            // Cutting off just the reference keeps the backslash before it, so a path ending in
            // \wave with the reference "wave" ends in \asio.
            return i.userPath.substr(0, i.userPath.size() - i.reference.size()) + u"asio";
        }
        return u"";
    }

    // The started audio function's adapter. Its stack goes only once its
    // files have closed after a removal, which the caller does not race:
    // the poll reads the stack's top under a reference of it.
    CAdapterCommon* Adapter(unsigned index = 0) const {
        PDEVICE_OBJECT pdo = Pdo(0, index);
        if (pdo == nullptr) return nullptr;
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
        // With nothing attached, the call returns the PDO itself. Its extension belongs to the bus
        // and must not be read as a DeviceExtension, so that case counts as no adapter.
        PADAPTERCOMMON adapter = top != pdo ? static_cast<DeviceExtension*>(top->DeviceExtension)->Adapter : nullptr;
        ObDereferenceObject(top);
        return adapter != nullptr ? static_cast<CAdapterCommon*>(adapter) : nullptr;
    }

    MarginFormulaTable MarginTable() const {
        MarginFormulaTable table = {};
        // Large buffers keep their playback well inside the ring.
        for (auto& band : table.Bands) {
            // A row holds the largest frame count it serves, a numerator, a denominator and an
            // addend. With a marginAddend of 96, 256 frames give 256 * 1 / 1 + 96 = 352, and 2048
            // frames fall to the next row and give 2048 * 3 / 4 = 1536.
            band[0] = {1024, 1, 1, options.marginAddend};
            band[1] = {ASIO_BUFFER_SIZE_MAX, 3, 4, 0};
        }
        return table;
    }

    void WriteMarginTables() {
        const MarginFormulaTable table = MarginTable();
        simkm::registry::KeyRef key;
        const std::u16string parameters = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" +
                                          std::u16string(u"vrqtr5audio") + u"\\Parameters";
        if (!NT_SUCCESS(simkm::registry::CreateKey(nullptr, parameters, false, &key, nullptr))) return;
        // Both speeds get the same table, which is why OutputMargin can answer without asking for
        // the unit's speed.
        for (const char16_t* name : {u"Margin Formula SS", u"Margin Formula HS"})
            simkm::registry::SetValue(key, name, REG_BINARY, &table, sizeof table);
    }

    // Plugged once to learn its instance ID, given its public rate, and
    // plugged again to start at that rate.
    simkm::usb::PortId PlugAtRate(unsigned index) {
        simkm::usb::PortId first = PlugOnce(index);
        const std::u16string instance = simkm::pnp::InstanceIdOf(bus->Functions(first)[0].pdo);
        // The first device is taken down completely, PDOs included, before the second plug, so
        // that a new stack is built and starts with the rate already stored.
        bus->Unplug(first);
        simkm::devices::WaitForIdle();
        bus->DeletePdos(first);
        simkm::registry::KeyRef key;
        const std::u16string hardware =
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance + u"\\Device Parameters";
        ULONG rate = options.rate;
        if (NT_SUCCESS(simkm::registry::CreateKey(nullptr, hardware, false, &key, nullptr))) {
            simkm::registry::SetValue(key, u"PublicSampleRate", REG_DWORD, &rate, sizeof rate);
        }
        // The same index brings back the serial, and so the instance ID the key was written under.
        // The port returned is the second one; the first is spent.
        return PlugOnce(index);
    }

    void Start() {
        // The tables go into the registry before the driver is registered and before any unit is
        // plugged, so they are there when the driver starts on one.
        if (options.marginAddend != 0) WriteMarginTables();
        qtr5tools::RegisterAudioDriver();
        bus = std::make_unique<simkm::usb::Bus>();
        for (unsigned index = 0; index < options.units; index++) {
            ports.push_back(PlugAtRate(index));
            // PlugAtRate replaces unit on each of its two plugs; by now it is the object that
            // stays on the bus.
            unitsByIndex.push_back(unit);
            pluggedUnits.push_back(true);
            removedUnits.push_back(false);
        }
        if (ports.empty()) return;
        port = ports[0];
        plugged = true;
    }

    void DeletePdos(unsigned index = 0) {
        if (index >= ports.size() || !pluggedUnits[index]) return;
        // A surprise-removed unit has left the bus already and only its PDOs remain to be deleted.
        if (!removedUnits[index]) bus->Unplug(ports[index]);
        simkm::devices::WaitForIdle();
        bus->DeletePdos(ports[index]);
        pluggedUnits[index] = false;
        removedUnits[index] = false;
        // plugged speaks for unit 0 alone, so removing another unit leaves it as it is.
        if (index != 0) return;
        plugged = false;
    }

    // Ends what PlayWaveRt began, and does nothing when nothing plays, so the removal and stop
    // paths can call it freely. After a surprise removal the adapter is left alone, and just the
    // probe and the miniport reference are given up.
    void StopWaveRt() {
        if (!waveRtPlaying) return;
        CAdapterCommon* adapter = Adapter();
        waveRtPlaying = false;
        if (adapter != nullptr && !removedUnits[0]) {
            adapter->ClearWaveRtActive(TRUE);
            adapter->ClearWaveRtActive(FALSE);
            adapter->StopStream(FALSE);
            adapter->CloseStream(TRUE);
            adapter->CloseStream(FALSE);
            if (portMiniport != nullptr) adapter->SetWaveMiniport(portMiniport, &waveRt);
        }
        waveRt.Detach();
        // Drops the reference PlayWaveRt took. It comes last because the pointer is still needed
        // above to put the miniport back.
        if (portMiniport != nullptr) portMiniport->Release();
        portMiniport = nullptr;
    }

    void Stop() {
        // Must come before the bus goes: it finds the adapter through bus and ports.
        StopWaveRt();
        bus.reset();
        simkm::devices::WaitForIdle();
        plugged = false;
        ports.clear();
        unitsByIndex.clear();
        pluggedUnits.clear();
        removedUnits.clear();
    }
};

UnitHost::UnitHost(UnitOptions options) : impl_(std::make_unique<Impl>()) {
    // The options have to be in place before the host is made, since its start hook reads them.
    // The hooks hold a plain pointer to Impl, which stays put on the heap.
    impl_->options = options;
    qtr5host::HostConfig config;
    Impl* impl = impl_.get();
    config.afterStart = [impl] { impl->Start(); };
    config.beforeStop = [impl] { impl->Stop(); };
    config.pipeConnectFault = options.pipeConnectFault;
    config.publicDir = options.publicDir;
    impl_->host = std::make_unique<TestHost>(config);
}

// The host ends while the whole Impl still stands. Left to member destruction, waveRt and
// removedUnits, declared after host, would be gone before it, and the stop hook uses both.
UnitHost::~UnitHost() { impl_->host.reset(); }

bool UnitHost::Started() const { return impl_->Adapter() != nullptr; }
// Function 0 of a unit is its audio function and function 1 its MIDI function. The paths are empty
// when the unit is gone or no interface with a reference is found.
std::u16string UnitHost::WavePath(unsigned unit) const { return impl_->Path(0, false, unit); }
std::u16string UnitHost::AsioPath(unsigned unit) const { return impl_->Path(0, true, unit); }
std::u16string UnitHost::MidiAsioPath() const { return impl_->Path(1, true); }
// Read from a fresh configuration, not from a live unit; Config leaves this field at its default
// for every index, so the answer holds for each unit.
unsigned UnitHost::LoopbackDelay() const { return impl_->Config().loopbackDelayFrames; }

unsigned UnitHost::OutputMargin(unsigned rate, unsigned frames) const {
    const MarginFormulaTable table = impl_->MarginTable();
    return impl_->options.marginAddend != 0 ? ComputeMarginFromTable(&table, rate, frames) : 0;
}

bool UnitHost::SetAudioPower(bool on, unsigned unit) {
    PDEVICE_OBJECT pdo = impl_->Pdo(0, unit);
    return pdo != nullptr && simkm::devices::SetDevicePower(pdo, on ? PowerDeviceD0 : PowerDeviceD3) == STATUS_SUCCESS;
}

void UnitHost::Unplug(unsigned unit) {
    // Only unit 0 carries the WaveRT playback, which is stopped while its adapter can still be
    // reached.
    if (unit == 0) impl_->StopWaveRt();
    impl_->DeletePdos(unit);
}

void UnitHost::SurpriseRemove(unsigned unit) {
    if (unit >= impl_->ports.size() || !impl_->pluggedUnits[unit] || impl_->removedUnits[unit]) return;
    // Comes before removedUnits is set, because StopWaveRt calls the adapter only while that mark
    // is clear.
    if (unit == 0) impl_->StopWaveRt();
    impl_->bus->Unplug(impl_->ports[unit]);
    simkm::devices::WaitForIdle();
    // A later Unplug sees this mark and deletes the PDOs without taking the unit off the bus
    // again.
    impl_->removedUnits[unit] = true;
}

long UnitHost::StreamUses() const {
    CAdapterCommon* adapter = impl_->Adapter();
    // -1 tells a missing adapter from streams with no uses.
    if (adapter == nullptr) return -1;
    CAdapterCommonTestPeer peer(adapter);
    return std::max<long>(peer.GetRunCount(TRUE), peer.GetRunCount(FALSE));
}

bool UnitHost::StreamThreadRuns() const {
    CAdapterCommon* adapter = impl_->Adapter();
    if (adapter == nullptr) return false;
    CAdapterCommonTestPeer peer(adapter);
    return peer.HasStreamThread(TRUE) || peer.HasStreamThread(FALSE);
}

bool UnitHost::StreamsParked() const {
    CAdapterCommon* adapter = impl_->Adapter();
    if (adapter == nullptr) return false;
    CAdapterCommonTestPeer peer(adapter);
    // A thread clears its error event last, after its run event.
    for (BOOLEAN capture : {TRUE, FALSE}) {
        // One direction is enough for false: it has no thread, has a start or an error not yet
        // taken up, or has not drained.
        if (!peer.HasStreamThread(capture) || KeReadStateEvent(peer.GetRunEvent(capture)) != 0 ||
            KeReadStateEvent(peer.GetErrorEvent(capture)) != 0 || KeReadStateEvent(peer.GetDrainedEvent(capture)) == 0)
            return false;
    }
    return true;
}

unsigned UnitHost::FramesPerTransfer() const {
    CAdapterCommon* adapter = impl_->Adapter();
    if (adapter == nullptr) return 0;
    return CAdapterCommonTestPeer(adapter).GetFramesPerTransfer(TRUE);
}

void UnitHost::CheckPlayback(bool check) {
    // Reaches the last plugged unit: with units = 3 that is index 2, not index 0.
    if (impl_->unit) impl_->unit->CheckPlayback(check);
}

uint64_t UnitHost::ChangedInTransit() const { return impl_->unit ? impl_->unit->Counters().changedInTransit : 0; }

long long UnitHost::RenderStartPhase(unsigned unit) const {
    CAdapterCommon* adapter = impl_->Adapter(unit);
    if (adapter == nullptr || unit >= impl_->unitsByIndex.size()) return 0;
    const uint64_t played = impl_->unitsByIndex[unit]->Counters().captureBeforePlayback;
    // Both counts are made signed before the subtraction, so a negative phase survives: 960 played
    // against 912 counted gives 48, and 912 against 960 gives -48.
    return (long long)played - (long long)CAdapterCommonTestPeer(adapter).GetRenderStartCaptureFrame();
}

// The stand-in writes the low bytes of its values: a value is handed over
// shifted down to the container.
bool UnitHost::PlayWaveRt(unsigned bits, const std::vector<int32_t>& pattern, unsigned checkedChannels) {
    CAdapterCommon* adapter = impl_->Adapter();
    if (adapter == nullptr || impl_->waveRtPlaying) return false;
    const unsigned channels = 32;
    impl_->wavePattern.clear();
    // The shift is done unsigned, so no sign bits come in from above: at 24 bits 0x80000000
    // becomes 0x00800000. bits has to lie between 1 and 32, as a shift by 32 is undefined.
    for (int32_t value : pattern)
        impl_->wavePattern.push_back(static_cast<LONG>(static_cast<uint32_t>(value) >> (32 - bits)));
    ULONG rate = 0;
    adapter->GetSampleRate(&rate);
    impl_->portMiniport = adapter->GetWaveMiniport();
    // Keeps the port's miniport alive while the probe stands in its place, until StopWaveRt puts
    // it back.
    if (impl_->portMiniport != nullptr) impl_->portMiniport->AddRef();
    impl_->waveRt.Attach(adapter);
    impl_->waveRt.Prepare(channels, bits, channels, bits, rate / 10 + 7, ~0ull, std::min(checkedChannels, channels));
    impl_->waveRt.RenderConstant(impl_->wavePattern, {});
    bool ok = adapter->SetStreamFormat(FALSE, WAVE_FORMAT_PCM, channels, bits, rate) == STATUS_SUCCESS &&
              adapter->SetStreamFormat(TRUE, WAVE_FORMAT_PCM, channels, bits, rate) == STATUS_SUCCESS;
    adapter->SetWaveRtActive(FALSE);
    adapter->SetWaveRtActive(TRUE);
    // Not reached as a start when either direction refused its format.
    ok = ok && adapter->StartStream(FALSE) == STATUS_SUCCESS;
    // Set even after a failure, since StopWaveRt returns early without it and the probe would stay
    // attached.
    impl_->waveRtPlaying = true;
    if (!ok) impl_->StopWaveRt();
    return ok;
}

void UnitHost::ExpectMixed(const std::vector<int32_t>& mixed) {
    // Hands over the playing pattern again unchanged, beside the new one. The values of mixed go
    // through as given, without the shift PlayWaveRt applies to its pattern.
    impl_->waveRt.RenderConstant(impl_->wavePattern, std::vector<LONG>(mixed.begin(), mixed.end()));
}

UnitHost::WaveRtCounts UnitHost::StopWaveRt() {
    impl_->StopWaveRt();
    // Read after the stop, so the counts no longer move. A second call finds nothing playing and
    // reports again.
    const qtr5tools::WaveRtReport report = impl_->waveRt.Report();
    WaveRtCounts counts;
    counts.silent = report.silentFrames;
    counts.alone = report.firstPatternFrames;
    counts.mixed = report.secondPatternFrames;
    counts.other = report.otherFrames;
    counts.late = report.lateFrames;
    return counts;
}

}  // namespace qtr5test
