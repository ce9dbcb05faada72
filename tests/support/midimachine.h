// The MIDI function of a unit on a booted machine with the driver loaded,
// and a MIDI miniport of the test's own on its adapter: initialised with a
// port that counts its Notify calls, so that the miniport, its streams and
// the USB-MIDI pipes can be driven directly, as PortCls would.
#pragma once

#include "drivermachine.h"
#include "miniportmidi_testpeer.h"

#include "midi/miniportmidi.h"
#include "midi/miniportmidistream.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace miditest {

using adaptertest::DriverMachine;
using qtr5sim::Speed;
using qtr5sim::UnitConfig;

// An IPortMidi that only counts its Notify calls and runs an optional hook
// from them (at DISPATCH_LEVEL, from the bulk IN completion).
class CountingPort : public IPortMidi {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* out) override {
        *out = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override { return --references; }
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                           PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(void) Notify(PSERVICEGROUP group) override {
        if (group == NULL) nullNotifies++;
        if (hook) hook();
    }
    STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP) override {}

    std::atomic<ULONG> references{1};
    std::atomic<ULONG> nullNotifies{0};
    std::function<void()> hook;
};

// A unit's MIDI function started by the driver.
class MidiUnit {
public:
    explicit MidiUnit(UnitConfig config = {}, simkm::usb::PortOptions options = {}) {
        port_ = machine_.Plug(std::move(config), options);
        pdo_ = machine_.Pdo(port_, 1);
        adapter_ = DriverMachine::Adapter(pdo_);
    }
    DriverMachine& Machine() { return machine_; }
    qtr5sim::Qtr5Unit& Unit() { return machine_.Unit(port_); }
    simkm::usb::Bus& Bus() { return machine_.UsbBus(); }
    simkm::usb::PortId Port() const { return port_; }
    PDEVICE_OBJECT Pdo() const { return pdo_; }
    CAdapterCommon* Adapter() const { return adapter_; }
    // Surprise removal; the PDOs stay until DeletePdos, which waits for the
    // files still open on the function to be closed.
    void Pull() {
        machine_.UsbBus().Unplug(port_);
        EXPECT_TRUE(simkm::devices::WaitForIdle());
        adapter_ = nullptr;
    }
    void DeletePdos() { machine_.UsbBus().DeletePdos(port_); }

private:
    DriverMachine machine_;
    simkm::usb::PortId port_ = 0;
    PDEVICE_OBJECT pdo_ = nullptr;
    CAdapterCommon* adapter_ = nullptr;
};

// A miniport of the test's own on the unit's adapter.
class OwnMiniport {
public:
    explicit OwnMiniport(CAdapterCommon* adapter) {
        PUNKNOWN unknown = nullptr;
        EXPECT_EQ(CreateMiniportMidi(&unknown, CLSID_PortMidi, NULL, NonPagedPoolNx), STATUS_SUCCESS);
        EXPECT_EQ(unknown->QueryInterface(IID_IMiniportMidi, reinterpret_cast<PVOID*>(&miniport_)), STATUS_SUCCESS);
        unknown->Release();
        PSERVICEGROUP group = NULL;
        initStatus = miniport_->Init(PUNKNOWN(static_cast<IAdapterCommon*>(adapter)), NULL, &port, &group);
        EXPECT_EQ(group, nullptr);  // the miniport hands its group out with each stream
    }
    ~OwnMiniport() {
        if (miniport_ != nullptr) miniport_->Release();
    }
    OwnMiniport(const OwnMiniport&) = delete;
    OwnMiniport& operator=(const OwnMiniport&) = delete;

    CMiniportMidi* Get() const { return static_cast<CMiniportMidi*>(miniport_); }
    CMiniportMidi* operator->() const { return Get(); }
    void Release() {
        miniport_->Release();
        miniport_ = nullptr;
    }

    // A stream on the pin, or null with the status in *status.
    CMiniportMidiStream* NewStream(ULONG pin, BOOLEAN capture, NTSTATUS* status = nullptr) {
        PMINIPORTMIDISTREAM stream = nullptr;
        PSERVICEGROUP group = nullptr;
        NTSTATUS result = miniport_->NewStream(&stream, NULL, NonPagedPool, pin, capture, NULL, &group);
        if (group != nullptr) group->Release();
        if (status != nullptr) *status = result;
        return static_cast<CMiniportMidiStream*>(stream);
    }

    CountingPort port;
    NTSTATUS initStatus = STATUS_UNSUCCESSFUL;

private:
    PMINIPORTMIDI miniport_ = nullptr;
};

// For a state that nothing signals: polled, the processor given up in
// between, until a deadline that a slow machine still meets.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

struct StreamRelease {
    void operator()(CMiniportMidiStream* stream) const {
        if (stream != nullptr) stream->Release();
    }
};
// A stream's creation reference, given back when the test is done with it.
using StreamPtr = std::unique_ptr<CMiniportMidiStream, StreamRelease>;

// Steps a stream up to RUN (or down to STOP) one state at a time.
inline NTSTATUS StepStream(CMiniportMidiStream* stream, KSSTATE target) {
    while (stream->GetState() != target) {
        KSSTATE next = static_cast<KSSTATE>(stream->GetState() < target ? stream->GetState() + 1 : stream->GetState() - 1);
        NTSTATUS status = stream->SetState(next);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace miditest
