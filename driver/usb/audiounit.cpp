// Feature units and processing units.
#include "usb/audiounit.h"

#include <ntstrsafe.h>

#include "usb/audioclassdefs.h"
#include "trace.h"
#include "usb/usbaudiodevice.h"

namespace {

// Audio Class 2.0: 4-byte entries from byte 5, one iFeature byte after them.
const ULONG Feature20EntriesOffset = 5;
// Five bytes before the entries plus iFeature behind them, so the entries take bLength - 6 bytes.
const ULONG Feature20FixedLength = 6;
const ULONG Feature20EntrySize = 4;
// Audio Class 1.0: bControlSize-byte entries from byte 6, then iFeature.
const ULONG Feature10EntriesOffset = 6;
// Six bytes before the entries plus iFeature behind them.
const ULONG Feature10FixedLength = 7;

// Controls that fit the entry's bits: two per control on 2.0, one on 1.0.
const UCHAR Feature20Controls = 16;
// A 32-bit entry holds 16 two-bit fields on 2.0 and 32 single bits on 1.0. Larger control numbers
// would shift past the entry.
const UCHAR Feature10Controls = 32;

}  // namespace

CFeatureUnit* AsFeatureUnit(CAudioEntity* Entity) {
    return Entity != NULL && Entity->GetSubtype() == AC_FEATURE_UNIT ? static_cast<CFeatureUnit*>(Entity) : NULL;
}

CFeatureUnit::CFeatureUnit(CUsbAudioDevice* Device, PUCHAR Descriptor)
    : CAudioEntity(Device, Descriptor), m_Source(NULL) {}

CFeatureUnit::~CFeatureUnit() {}

NTSTATUS CFeatureUnit::Init() {
    // The unit must carry at least its master entry.
    if (IsAudioClass20()) {
        // The smallest accepted unit has 6 + 4 = 10 bytes.
        if (!HasBytes(Feature20FixedLength + Feature20EntrySize)) {
            return RefuseShortDescriptor(Feature20FixedLength + Feature20EntrySize);
        }
    } else {
        if (!HasBytes(Feature10FixedLength)) return RefuseShortDescriptor(Feature10FixedLength);
        // The test above guarantees that this byte exists. A size of 0 would leave the entries
        // without bytes and their count undefined.
        if (m_Descriptor[FEATURE_UNIT10_CONTROL_SIZE_OFFSET] == 0) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Feature unit %u: bControlSize 0", GetID());
            return STATUS_NOT_SUPPORTED;
        }
        // With bControlSize 2, the fixed part and the master entry need 7 + 2 = 9 bytes.
        if (!HasBytes(Feature10FixedLength + m_Descriptor[FEATURE_UNIT10_CONTROL_SIZE_OFFSET])) {
            return RefuseShortDescriptor(Feature10FixedLength + m_Descriptor[FEATURE_UNIT10_CONTROL_SIZE_OFFSET]);
        }
    }
    m_Source = FindEntity(m_Descriptor[FEATURE_UNIT_SOURCE_OFFSET]);
    if (m_Source == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Feature unit %u: source %u is missing", GetID(),
                    m_Descriptor[FEATURE_UNIT_SOURCE_OFFSET]);
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CFeatureUnit::GetName(PCHAR Buffer, ULONG Size) {
    if (Buffer == NULL) return STATUS_INVALID_PARAMETER;
    return RtlStringCchPrintfA(Buffer, Size, "Feature(%ld)", (LONG)GetID());
}

ULONG CFeatureUnit::GetSourceID(int Index) {
    UNREFERENCED_PARAMETER(Index);
    return m_Descriptor[FEATURE_UNIT_SOURCE_OFFSET];
}

// The count comes from bLength alone; leftover bytes that fill no whole entry are dropped by the
// division.
int CFeatureUnit::GetChannelEntryCount() {
    // A descriptor below its fixed part has no entry at all.
    if (IsAudioClass20()) {
        if (GetLength() < Feature20FixedLength) return 0;
        // Example: bLength 18 gives (18 - 6) / 4 = 3 entries, the master and two channels.
        return (int)((GetLength() - Feature20FixedLength) / Feature20EntrySize);
    }
    if (GetLength() < Feature10FixedLength || m_Descriptor[FEATURE_UNIT10_CONTROL_SIZE_OFFSET] == 0) return 0;
    // Example: bLength 10 with bControlSize 1 gives (10 - 7) / 1 = 3 entries.
    return (int)((GetLength() - Feature10FixedLength) / m_Descriptor[FEATURE_UNIT10_CONTROL_SIZE_OFFSET]);
}

BOOLEAN CFeatureUnit::HasChannelControl(UCHAR Channel, UCHAR Control, UCHAR Access) {
    // Keeps the entry read below inside the descriptor.
    if (Channel >= GetChannelEntryCount()) return FALSE;
    if (IsAudioClass20()) {
        if (Control >= Feature20Controls) return FALSE;
        ULONG entry = ReadDescriptorUlong(m_Descriptor + Feature20EntriesOffset + Feature20EntrySize * Channel, 4);
        // Example: volume is control 1, so write access 2 gives the mask 2 << 2 = 8. All requested
        // bits must be set in the entry.
        ULONG mask = (ULONG)(Access & 3) << (2 * Control);
        return (entry & mask) == mask;
    }
    if (Control >= Feature10Controls) return FALSE;
    const ULONG size = m_Descriptor[FEATURE_UNIT10_CONTROL_SIZE_OFFSET];
    ULONG entry = ReadDescriptorUlong(m_Descriptor + Feature10EntriesOffset + size * Channel, size);
    // Version 1.0 has one presence bit per control and does not tell reading from writing, so
    // Access plays no part here.
    return (entry & (1UL << Control)) != 0;
}

BOOLEAN CFeatureUnit::HasControl(UCHAR Control) {
    int entries = GetChannelEntryCount();
    // Keeps the cast to UCHAR below lossless. The one-byte bLength already limits 1.0 to (255 - 7)
    // / 1 = 248 entries.
    if (entries > 255) entries = 255;
    for (int channel = 0; channel < entries; channel++) {
        if (HasChannelControl((UCHAR)channel, Control, FU_ACCESS_READ)) return TRUE;
    }
    return FALSE;
}

// Ties each request to the exact size of its answer. A 2.0 volume RANGE with one subrange takes 2
// + 3 * 2 = 8 bytes, while the other volume requests take 2 and mute takes 1.
BOOLEAN CFeatureUnit::IsAcceptedRequest(UCHAR Control, UCHAR Request, USHORT Length) {
    if (Control == FU_CONTROL_MUTE) return Request == AUDIO_REQUEST_CUR && Length == 1;
    if (Control != FU_CONTROL_VOLUME) return FALSE;
    if (Request == AUDIO_REQUEST_CUR) return Length == 2;
    if (IsAudioClass20()) return Request == AUDIO_REQUEST_RANGE && Length == 8;
    return (Request == AUDIO10_REQUEST_MIN || Request == AUDIO10_REQUEST_MAX || Request == AUDIO10_REQUEST_RES) &&
           Length == 2;
}

// Two gates come before the transfer: the request must have a known form, and the channel's entry
// must announce the control with the needed access. A refusal sends nothing to the device.
NTSTATUS CFeatureUnit::ControlRequest(UCHAR Channel, UCHAR Control, UCHAR Direction, UCHAR Request, PVOID Buffer,
                                      USHORT Length) {
    if (!IsAcceptedRequest(Control, Request, Length)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Feature unit %u: control %u request %u length %u refused",
                    GetID(), Control, Request, Length);
        return STATUS_NOT_SUPPORTED;
    }
    const UCHAR access = Direction != AUDIO_DIRECTION_SET ? FU_ACCESS_READ : FU_ACCESS_WRITE;
    if (!HasChannelControl(Channel, Control, access)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Feature unit %u: channel %u has no control %u for access %u",
                    GetID(), Channel, Control, access);
        return STATUS_NOT_SUPPORTED;
    }
    const UCHAR requestType = Direction != AUDIO_DIRECTION_SET ? AUDIO_GET_INTERFACE : AUDIO_SET_INTERFACE;
    // On 1.0 reading and setting have different request codes, formed by adding the direction. On
    // 2.0 the code is the same and only the request type tells them apart.
    const UCHAR request = IsAudioClass20() ? Request : (UCHAR)(Request | Direction);
    // Selectors are one above the bit numbers, so volume, control 1, goes out as selector 2.
    return m_Device->ClassRequest(requestType, request, (UCHAR)(Control + 1), Channel, GetID(), Length, Buffer);
}

// --- Processing unit ---

CProcessingUnit::CProcessingUnit(CUsbAudioDevice* Device, PUCHAR Descriptor) : CAudioEntity(Device, Descriptor) {}

CProcessingUnit::~CProcessingUnit() {}

// Refuses unconditionally, so a 1.0 device with a processing unit fails in BuildEntityList instead
// of running with a gap in its signal path.
NTSTATUS CProcessingUnit::Init() {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Processing unit %u is not supported", GetID());
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CProcessingUnit::GetName(PCHAR Buffer, ULONG Size) {
    if (Buffer == NULL) return STATUS_INVALID_PARAMETER;
    return RtlStringCchPrintfA(Buffer, Size, "Processing(%ld)", (LONG)GetID());
}

ULONG CProcessingUnit::GetSourceID(int Index) {
    UNREFERENCED_PARAMETER(Index);
    return AUDIO_ENTITY_NO_SOURCE;
}
