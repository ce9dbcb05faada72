// The WaveRT miniport behind an audio function's one filter ("wave_<rate>"):
// its private interface, which the adapter calls back, the filter's
// automation tables that the descriptor builder references, and the creator
// that the subdevice installation hands to the port.
#pragma once

#include <portcls.h>

DEFINE_GUID(IID_IMiniportWaveRTPrivate, 0xF2E61624, 0x4E25, 0x46C5, 0xB5, 0xB9, 0x98, 0xF0, 0xEB, 0x40, 0xDB, 0x9C);
DEFINE_GUID(IID_IPinQuery, 0xB532678C, 0xBE50, 0x472D, 0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59, 0x49, 0x89);

// IMiniportWaveRT with the operations the adapter's streaming engine and its
// rate change call.
DECLARE_INTERFACE_(IMiniportWaveRTPrivate, IMiniportWaveRT) {
    STDMETHOD_(VOID, SnapshotPosition)(THIS_ BOOLEAN Capture) PURE;
    STDMETHOD_(VOID, DoNothing)(THIS) PURE;
    STDMETHOD_(VOID, OnRenderProgress)(THIS_ BOOLEAN Capture, ULONG Bytes, ULONG Unused) PURE;
    STDMETHOD_(VOID, ResetRenderPosition)(THIS_ ULONG Unused) PURE;
    STDMETHOD_(VOID, OnDataMoved)(THIS_ BOOLEAN Capture, ULONG Bytes) PURE;
    // Withdraws the filter from the port; the miniport then lets its port go.
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)(THIS_ PDEVICE_OBJECT DeviceObject) PURE;
};
typedef IMiniportWaveRTPrivate* PMINIPORTWAVERTPRIVATE;

DECLARE_INTERFACE_(IPinQuery, IUnknown) {
    STDMETHOD_(NTSTATUS, QueryPin)(THIS_ ULONG PinId, PVOID Request, PULONG Result) PURE;
};
typedef IPinQuery* PPINQUERY;

// The filter's property set of the sample rate.
DEFINE_GUID(PrivateWavePropertySet, 0xDF63878C, 0xCBB4, 0x47E1, 0x94, 0xE6, 0x9B, 0xF5, 0x5F, 0x7B, 0xD0, 0xF7);
#define PRIVATE_WAVE_PROPERTY_SAMPLE_RATE 5

extern const PCAUTOMATION_TABLE FilterAutomationTable;
extern const PCAUTOMATION_TABLE VolumeNodeAutomationTable;
extern const PCAUTOMATION_TABLE MuteNodeAutomationTable;

NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PropertyHandler_PrivateWave(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST PropertyRequest);

NTSTATUS CreateMiniportWaveRT(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);
