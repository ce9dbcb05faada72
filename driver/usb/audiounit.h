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
    CFeatureUnit(CUsbAudioDevice* Device, PUCHAR Descriptor);
    ~CFeatureUnit() override;

    NTSTATUS Init() override;
    NTSTATUS GetName(PCHAR Buffer, ULONG Size) override;
    ULONG GetSourceID(int Index) override;

    // bmaControls entries, the master entry 0 included.
    int GetChannelEntryCount();
    BOOLEAN HasChannelControl(UCHAR Channel, UCHAR Control, UCHAR Access);
    // Whether any channel entry has the control.
    BOOLEAN HasControl(UCHAR Control);
    // Direction AUDIO_DIRECTION_GET or AUDIO_DIRECTION_SET; Request CUR,
    // RANGE (Audio Class 2.0) or MIN, MAX, RES (Audio Class 1.0).
    NTSTATUS ControlRequest(UCHAR Channel, UCHAR Control, UCHAR Direction, UCHAR Request, PVOID Buffer, USHORT Length);

    CAudioEntity* m_Source;

private:
    BOOLEAN IsAcceptedRequest(UCHAR Control, UCHAR Request, USHORT Length);
};

class CProcessingUnit : public CAudioEntity {
public:
    CProcessingUnit(CUsbAudioDevice* Device, PUCHAR Descriptor);
    ~CProcessingUnit() override;

    NTSTATUS Init() override;
    NTSTATUS GetName(PCHAR Buffer, ULONG Size) override;
    ULONG GetSourceID(int Index) override;
};

// The entity as a feature unit, or NULL when its descriptor is no feature unit's.
CFeatureUnit* AsFeatureUnit(CAudioEntity* Entity);
