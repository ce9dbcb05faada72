// The MIDI miniport behind a MIDI function's one filter ("Midi"). For now it
// registers with the adapter, publishes a filter without pins and refuses
// streams; the MIDI jacks, streams and the USB-MIDI pipes come with the MIDI
// transport.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "adapterinterfaces.h"

class CMiniportMidi : public IMiniportMidi, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CMiniportMidi(PUNKNOWN OuterUnknown);
    ~CMiniportMidi() override;

    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                  ULONG OutputBufferLength, PVOID ResultantFormat,
                                                  PULONG ResultantFormatLength) override;
    // IMiniportMidi
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                                 PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP_(void) Service() override;
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                      ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                                      PSERVICEGROUP* ServiceGroup) override;

    // Called by the adapter with every device power change.
    VOID OnPowerStateChange(DEVICE_POWER_STATE PowerState);
    DEVICE_POWER_STATE GetLastPowerState() const { return m_LastPowerState; }

private:
    PPORTMIDI m_Port;
    PADAPTERCOMMON m_AdapterCommon;
    PCFILTER_DESCRIPTOR m_FilterDescriptor;
    DEVICE_POWER_STATE m_LastPowerState;
};

NTSTATUS CreateMiniportMidi(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);
