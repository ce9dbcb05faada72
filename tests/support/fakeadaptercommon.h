// An IAdapterCommon that only hands out a USB device model and records the
// MIDI miniport registered with it: enough for a MIDI miniport on a model of
// the test's own (the descriptor fuzzer's). Everything else is refused.
#pragma once

#include "adapterinterfaces.h"

#include <atomic>

// Stands in for the real adapter so that a MIDI miniport can run on a device model the test
// supplies. The miniport reaches the model through GetUsbDevice and announces itself through
// SetMidiMiniport; the test then reads the outcome with RegisteredMidi and References. Stream, pin
// and sample rate calls do nothing or answer STATUS_NOT_IMPLEMENTED. The reference count is only
// recorded and never ends the object, so whoever created it must keep it alive as long as a
// miniport may call it.
class FakeAdapterCommon : public IAdapterCommon {
public:
    // The device is borrowed: it is neither referenced nor freed here, so it must outlive this
    // object.
    explicit FakeAdapterCommon(CUsbAudioDevice* device) : m_Device(device) {}

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID id, PVOID* out) override {
        if (IsEqualGUIDAligned(id, IID_IAdapterCommon) || IsEqualGUIDAligned(id, IID_IUnknown)) {
            *out = PVOID(static_cast<IAdapterCommon*>(this));
            // The caller gets a reference of its own: a fresh object goes from 1 to 2 and back to
            // 1 on its Release.
            AddRef();
            return STATUS_SUCCESS;
        }
        *out = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_References; }
    // Reaching 0 does not delete the object, so a test can still read References() afterwards.
    STDMETHODIMP_(ULONG) Release() override { return --m_References; }

    STDMETHODIMP_(VOID) SetMidiMiniport(CMiniportMidi* Miniport, CMiniportMidi* Departing) override {
        // A departing miniport clears the slot only while it still holds it. If A registers, then
        // B, a late call with (NULL, A) leaves B in place. A NULL Departing registers
        // unconditionally.
        if (Departing == NULL || m_Midi == Departing) m_Midi = Miniport;
    }
    STDMETHODIMP_(CUsbAudioDevice*) GetUsbDevice() override { return m_Device; }

    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(VOID) SetWaveMiniport(IMiniportWaveRTPrivate*, IMiniportWaveRTPrivate*) override {}
    // The refusing getters leave their output parameters untouched, so a caller must look at the
    // status before it reads them.
    STDMETHODIMP_(NTSTATUS) GetStreamFormat(ULONG, PULONG, PULONG, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetStreamFormat(BOOLEAN, USHORT, ULONG, ULONG, ULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) ResetStreamFormat(BOOLEAN, USHORT, ULONG, ULONG, ULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(VOID) CloseStream(BOOLEAN) override {}
    STDMETHODIMP_(NTSTATUS) StartStream(BOOLEAN) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) StopStream(BOOLEAN) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetWaveRtActive(BOOLEAN) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) ClearWaveRtActive(BOOLEAN) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(VOID) QueueRenderRegion(PVOID, ULONG) override {}
    STDMETHODIMP_(VOID) QueueCaptureRegion(PVOID, ULONG) override {}
    STDMETHODIMP_(VOID) SurpriseRemoval() override {}
    STDMETHODIMP_(NTSTATUS) HandleNodeProperty(PPCPROPERTY_REQUEST) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetPinDataRange(ULONG, PULONG, PULONG, PULONG, PULONG, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) QueryPin(ULONG, PVOID, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG, BOOLEAN) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetSampleRateRange(PULONG, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(VOID) SetPowerState(DEVICE_POWER_STATE) override {}
    STDMETHODIMP_(NTSTATUS) BuildFilterDescriptor(PPCFILTER_DESCRIPTOR) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(VOID) FreeFilterDescriptor(PPCFILTER_DESCRIPTOR) override {}
    STDMETHODIMP_(NTSTATUS) GetSerialNumberString(USHORT, PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }

    // NULL until a miniport registers, and again after the registered one departs.
    CMiniportMidi* RegisteredMidi() const { return m_Midi; }
    ULONG References() const { return m_References; }

private:
    CUsbAudioDevice* m_Device;
    CMiniportMidi* m_Midi = NULL;
    // Starts at 1 for the creator's own reference; atomic, so counts from several threads are not
    // lost.
    std::atomic<ULONG> m_References{1};
};
