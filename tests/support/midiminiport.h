// A MIDI miniport of the test's own, initialised with a port that counts its
// Notify calls, so that the miniport, its streams and the USB-MIDI pipes can
// be driven directly, as PortCls would; for tests and the descriptor fuzzer.
#pragma once

#include "adapterinterfaces.h"
#include "midi/miniportmidi.h"
#include "midi/miniportmidistream.h"

#include <atomic>
#include <functional>
#include <memory>

namespace miditest {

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

// A miniport of the test's own on an adapter; initStatus tells how its
// creation and initialisation went.
class OwnMiniport {
public:
    explicit OwnMiniport(IAdapterCommon* adapter) {
        PUNKNOWN unknown = nullptr;
        initStatus = CreateMiniportMidi(&unknown, CLSID_PortMidi, NULL, NonPagedPoolNx);
        if (!NT_SUCCESS(initStatus)) return;
        initStatus = unknown->QueryInterface(IID_IMiniportMidi, reinterpret_cast<PVOID*>(&miniport_));
        unknown->Release();
        if (!NT_SUCCESS(initStatus)) return;
        PSERVICEGROUP group = reinterpret_cast<PSERVICEGROUP>(1);
        initStatus = miniport_->Init(PUNKNOWN(adapter), NULL, &port, &group);
        // The miniport hands its group out with each stream: the output stays as the port set it.
        groupWritten = group != reinterpret_cast<PSERVICEGROUP>(1);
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
    bool groupWritten = false;

private:
    PMINIPORTMIDI miniport_ = nullptr;
};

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
        KSSTATE next =
            static_cast<KSSTATE>(stream->GetState() < target ? stream->GetState() + 1 : stream->GetState() - 1);
        NTSTATUS status = stream->SetState(next);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace miditest
