// Units of the AudioControl interface that the driver models: feature units
// (mute and volume per channel) and, on Audio Class 1.0 devices, processing
// units, which it recognises only to refuse.
#pragma once

#include "usb/audioentity.h"

// Feature-unit controls, numbered as their bits in bmaControls.
#define FU_CONTROL_MUTE 0
#define FU_CONTROL_VOLUME 1

// Access to a feature-unit control.
#define FU_ACCESS_READ 1
#define FU_ACCESS_WRITE 2

class CFeatureUnit : public CAudioEntity {
public:
    CFeatureUnit(_In_ CUsbAudioDevice* Device, _In_ PUCHAR Descriptor);
    ~CFeatureUnit() override;

    _Must_inspect_result_ NTSTATUS Init() override;
    NTSTATUS GetName(_Out_writes_(Size) PCHAR Buffer, _In_ ULONG Size) override;
    ULONG GetSourceID(_In_ int Index) override;

    // bmaControls entries, the master entry 0 included.
    int GetChannelEntryCount();
    BOOLEAN HasChannelControl(_In_ UCHAR Channel, _In_ UCHAR Control, _In_ UCHAR Access);
    // Whether any channel entry has the control.
    BOOLEAN HasControl(_In_ UCHAR Control);
    // Direction AUDIO_DIRECTION_GET or AUDIO_DIRECTION_SET; Request CUR,
    // RANGE (Audio Class 2.0) or MIN, MAX, RES (Audio Class 1.0).
    NTSTATUS ControlRequest(_In_ UCHAR Channel, _In_ UCHAR Control, _In_ UCHAR Direction, _In_ UCHAR Request,
                            _Inout_updates_bytes_(Length) PVOID Buffer, _In_ USHORT Length);

private:
    CAudioEntity* m_Source;

    BOOLEAN IsAcceptedRequest(_In_ UCHAR Control, _In_ UCHAR Request, _In_ USHORT Length);
};

class CProcessingUnit : public CAudioEntity {
public:
    CProcessingUnit(_In_ CUsbAudioDevice* Device, _In_ PUCHAR Descriptor);
    ~CProcessingUnit() override;

    _Must_inspect_result_ NTSTATUS Init() override;
    NTSTATUS GetName(_Out_writes_(Size) PCHAR Buffer, _In_ ULONG Size) override;
    ULONG GetSourceID(_In_ int Index) override;
};

// The entity as a feature unit, or NULL when its descriptor is no feature unit's.
CFeatureUnit* AsFeatureUnit(_In_ CAudioEntity* Entity);
