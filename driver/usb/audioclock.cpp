// Clock sources and clock selectors of Audio Class 2.0 devices.
#include "usb/audioclock.h"

#include <ntstrsafe.h>

#include "usb/audioclassdefs.h"
#include "trace.h"
#include "usb/usbaudiodevice.h"

namespace {

// The most subranges one RANGE request can carry: 2 + 12 * n must fit wLength.
const ULONG MaxFrequencySubranges = (0xFFFF - 2) / 12;
// Selectors feeding selectors deeper than this are refused, which bounds the
// delegation's recursion.
const ULONG MaxSelectorChain = 16;
// m_ChainMark of a selector on the path being walked; finished ones hold 1..MaxSelectorChain.
const UCHAR ChainOnPath = 0xFF;

struct FrequencySubrange {
    ULONG Minimum;
    ULONG Maximum;
    ULONG Resolution;
};

FrequencySubrange SubrangeAt(PUCHAR Range, ULONG Index) {
    PUCHAR entry = Range + 2 + 12 * Index;
    FrequencySubrange subrange;
    subrange.Minimum = ReadDescriptorUlong(entry, 4);
    subrange.Maximum = ReadDescriptorUlong(entry + 4, 4);
    subrange.Resolution = ReadDescriptorUlong(entry + 8, 4);
    return subrange;
}

BOOLEAN SubrangeHolds(const FrequencySubrange& Subrange, ULONG Frequency) {
    if (Frequency < Subrange.Minimum || Frequency > Subrange.Maximum) return FALSE;
    if (Subrange.Minimum == Subrange.Maximum) return TRUE;
    return Subrange.Resolution != 0 && (Frequency - Subrange.Minimum) % Subrange.Resolution == 0;
}

}  // namespace

CClock* AsClock(CAudioEntity* Entity) {
    return Entity != NULL && Entity->IsClock() ? static_cast<CClock*>(Entity) : NULL;
}

CClockSelector* AsClockSelector(CAudioEntity* Entity) {
    return Entity != NULL && Entity->GetSubtype() == AC20_CLOCK_SELECTOR ? static_cast<CClockSelector*>(Entity) : NULL;
}

CClock::CClock(CUsbAudioDevice* Device, PUCHAR Descriptor) : CAudioEntity(Device, Descriptor), m_CurrentFrequency(0) {}

CClock::~CClock() {}

// --- Clock source ---

CClockSource::CClockSource(CUsbAudioDevice* Device, PUCHAR Descriptor) : CClock(Device, Descriptor) {}

CClockSource::~CClockSource() {}

NTSTATUS CClockSource::Init() {
    if (!IsAudioClass20()) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock source %u on an Audio Class 1.0 device", GetID());
        return STATUS_NOT_SUPPORTED;
    }
    if (!HasBytes(6)) return RefuseShortDescriptor(6);
    return STATUS_SUCCESS;
}

NTSTATUS CClockSource::GetName(PCHAR Buffer, ULONG Size) {
    if (Buffer == NULL) return STATUS_INVALID_PARAMETER;
    return RtlStringCchPrintfA(Buffer, Size, "ClockSource(%ld)", (LONG)GetID());
}

ULONG CClockSource::GetSourceID(int Index) {
    UNREFERENCED_PARAMETER(Index);
    return AUDIO_ENTITY_NO_SOURCE;
}

NTSTATUS CClockSource::GetCurrentFrequency(PULONG Frequency) {
    if (Frequency == NULL) return STATUS_INVALID_PARAMETER;
    if (m_CurrentFrequency != 0) {
        *Frequency = m_CurrentFrequency;
        return STATUS_SUCCESS;
    }
    UCHAR data[4] = {0, 0, 0, 0};
    NTSTATUS status = m_Device->ClassRequest(AUDIO_GET_INTERFACE, AUDIO_REQUEST_CUR, CS_SAM_FREQ_CONTROL, 0, GetID(),
                                             sizeof(data), data);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock %u: GET CUR frequency failed %!STATUS!", GetID(),
                    status);
        return status;
    }
    m_CurrentFrequency = ReadDescriptorUlong(data, 4);
    *Frequency = m_CurrentFrequency;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Clock %u runs at %lu Hz", GetID(), *Frequency);
    return STATUS_SUCCESS;
}

NTSTATUS CClockSource::ReadRange(PUCHAR* Buffer, PULONG Count) {
    *Buffer = NULL;
    *Count = 0;
    UCHAR header[16];
    RtlZeroMemory(header, sizeof(header));
    ULONG moved = 0;
    NTSTATUS status = m_Device->ClassRequest(AUDIO_GET_INTERFACE, AUDIO_REQUEST_RANGE, CS_SAM_FREQ_CONTROL, 0, GetID(),
                                             sizeof(header), header, &moved);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock %u: GET RANGE failed %!STATUS!", GetID(), status);
        return status;
    }
    if (moved < 2) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock %u: RANGE answer of %lu bytes", GetID(), moved);
        return STATUS_DEVICE_DATA_ERROR;
    }
    ULONG subranges = ReadDescriptorUshort(header);
    if (subranges > MaxFrequencySubranges) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_AUDIOCLASS, "Clock %u reports %lu subranges; reading the first %lu",
                    GetID(), subranges, MaxFrequencySubranges);
        subranges = MaxFrequencySubranges;
    }

    const ULONG size = 2 + 12 * subranges;
    PUCHAR range = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size, USBA_POOL_TAG));
    if (range == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock %u: no memory for %lu subranges", GetID(), subranges);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(range, size);
    status = m_Device->ClassRequest(AUDIO_GET_INTERFACE, AUDIO_REQUEST_RANGE, CS_SAM_FREQ_CONTROL, 0, GetID(),
                                    (USHORT)size, range, &moved);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock %u: second GET RANGE failed %!STATUS!", GetID(),
                    status);
        ExFreePoolWithTag(range, USBA_POOL_TAG);
        return status;
    }
    // Only subranges that arrived whole, and that both answers count, are used.
    ULONG usable = moved >= 2 ? (moved - 2) / 12 : 0;
    if (moved >= 2 && ReadDescriptorUshort(range) < usable) usable = ReadDescriptorUshort(range);
    if (subranges < usable) usable = subranges;
    if (usable != subranges) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_AUDIOCLASS, "Clock %u: %lu of %lu subranges usable (%lu bytes)", GetID(),
                    usable, subranges, moved);
    }
    *Buffer = range;
    *Count = usable;
    return STATUS_SUCCESS;
}

NTSTATUS CClockSource::GetFrequencyRange(PULONG Lowest, PULONG Highest, ULONG LowLimit, ULONG HighLimit) {
    if (Lowest == NULL || Highest == NULL) return STATUS_INVALID_PARAMETER;
    PUCHAR range = NULL;
    ULONG count = 0;
    NTSTATUS status = ReadRange(&range, &count);
    if (!NT_SUCCESS(status)) return status;

    ULONG lowest = 0xFFFFFFFF;
    ULONG highest = 0;
    for (ULONG i = 0; i < count; i++) {
        FrequencySubrange subrange = SubrangeAt(range, i);
        if (subrange.Minimum < lowest && subrange.Minimum >= LowLimit) lowest = subrange.Minimum;
        if (subrange.Maximum > highest && subrange.Maximum <= HighLimit) highest = subrange.Maximum;
    }
    ExFreePoolWithTag(range, USBA_POOL_TAG);
    *Lowest = lowest;
    *Highest = highest;
    return STATUS_SUCCESS;
}

NTSTATUS CClockSource::IsFrequencySupported(ULONG Frequency) {
    PUCHAR range = NULL;
    ULONG count = 0;
    NTSTATUS status = ReadRange(&range, &count);
    if (!NT_SUCCESS(status)) return status;

    status = STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < count && !NT_SUCCESS(status); i++) {
        if (SubrangeHolds(SubrangeAt(range, i), Frequency)) status = STATUS_SUCCESS;
    }
    ExFreePoolWithTag(range, USBA_POOL_TAG);
    return status;
}

NTSTATUS CClockSource::SetFrequency(ULONG Frequency, BOOLEAN Force) {
    if (Frequency == m_CurrentFrequency && !Force) return STATUS_SUCCESS;
    UCHAR data[4] = {(UCHAR)Frequency, (UCHAR)(Frequency >> 8), (UCHAR)(Frequency >> 16), (UCHAR)(Frequency >> 24)};
    NTSTATUS status = m_Device->ClassRequest(AUDIO_SET_INTERFACE, AUDIO_REQUEST_CUR, CS_SAM_FREQ_CONTROL, 0, GetID(),
                                             sizeof(data), data);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock %u: SET CUR %lu Hz failed %!STATUS!", GetID(),
                    Frequency, status);
        return status;
    }
    m_CurrentFrequency = Frequency;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Clock %u set to %lu Hz", GetID(), Frequency);
    return STATUS_SUCCESS;
}

BOOLEAN CClockSource::IsClockValid() {
    if ((m_Descriptor[CLOCK_SOURCE_CONTROLS_OFFSET] & CLOCK_SOURCE_VALIDITY_CONTROL) == 0) return TRUE;
    UCHAR valid = 0;
    NTSTATUS status = m_Device->ClassRequest(AUDIO_GET_INTERFACE, AUDIO_REQUEST_CUR, CS_CLOCK_VALID_CONTROL, 0, GetID(),
                                             sizeof(valid), &valid);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock %u: GET CUR validity failed %!STATUS!", GetID(),
                    status);
        return FALSE;
    }
    return valid != 0;
}

// --- Clock selector ---

CClockSelector::CClockSelector(CUsbAudioDevice* Device, PUCHAR Descriptor)
    : CClock(Device, Descriptor), m_SelectedInput(0), m_ChainMark(0) {}

CClockSelector::~CClockSelector() {}

NTSTATUS CClockSelector::Init() {
    if (!IsAudioClass20()) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock selector %u on an Audio Class 1.0 device", GetID());
        return STATUS_NOT_SUPPORTED;
    }
    if (!HasBytes(5)) return RefuseShortDescriptor(5);
    if (!HasBytes(5 + GetInputCount())) return RefuseShortDescriptor(5 + GetInputCount());
    for (ULONG i = 0; i < GetInputCount(); i++) {
        CAudioEntity* input = FindEntity(GetInputs()[i]);
        if (input != NULL && !input->IsClock()) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock selector %u: input %lu names entity %u, no clock",
                        GetID(), i + 1, input->GetID());
            return STATUS_NOT_SUPPORTED;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CClockSelector::GetName(PCHAR Buffer, ULONG Size) {
    if (Buffer == NULL) return STATUS_INVALID_PARAMETER;
    return RtlStringCchPrintfA(Buffer, Size, "ClockSelector(%ld)", (LONG)GetID());
}

ULONG CClockSelector::GetSourceID(int Index) {
    if (Index < 0 || Index >= GetInputCount()) return AUDIO_ENTITY_NO_SOURCE;
    return GetInputs()[Index];
}

NTSTATUS CClockSelector::GetSelectedInput(PUCHAR Pin) {
    if (Pin == NULL) return STATUS_INVALID_PARAMETER;
    if (m_SelectedInput != 0) {
        *Pin = m_SelectedInput;
        return STATUS_SUCCESS;
    }
    if (GetInputCount() == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock selector %u has no input", GetID());
        return STATUS_UNSUCCESSFUL;
    }
    if (GetInputCount() == 1) {
        m_SelectedInput = 1;
        *Pin = 1;
        return STATUS_SUCCESS;
    }
    UCHAR pin = 0;
    NTSTATUS status = m_Device->ClassRequest(AUDIO_GET_INTERFACE, AUDIO_REQUEST_CUR, CX_CLOCK_SELECTOR_CONTROL, 0,
                                             GetID(), sizeof(pin), &pin);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock selector %u: GET CUR failed %!STATUS!", GetID(),
                    status);
        return status;
    }
    m_SelectedInput = pin;
    *Pin = pin;
    return STATUS_SUCCESS;
}

NTSTATUS CClockSelector::SelectInput(UCHAR ClockSourceId, BOOLEAN Force) {
    UCHAR pin = 0;
    for (ULONG i = 0; i < GetInputCount() && pin == 0; i++) {
        if (GetInputs()[i] == ClockSourceId) pin = (UCHAR)(i + 1);
    }
    if (pin == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock selector %u has no input %u", GetID(), ClockSourceId);
        return STATUS_UNSUCCESSFUL;
    }
    if (pin == m_SelectedInput && !Force) return STATUS_SUCCESS;
    NTSTATUS status = m_Device->ClassRequest(AUDIO_SET_INTERFACE, AUDIO_REQUEST_CUR, CX_CLOCK_SELECTOR_CONTROL, 0,
                                             GetID(), sizeof(pin), &pin);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock selector %u: SET CUR pin %u failed %!STATUS!", GetID(),
                    pin, status);
        return status;
    }
    m_SelectedInput = pin;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Clock selector %u: pin %u (clock %u)", GetID(), pin,
                ClockSourceId);
    return STATUS_SUCCESS;
}

CClock* CClockSelector::InputClock(ULONG Index) { return AsClock(FindEntity(GetInputs()[Index])); }

NTSTATUS CClockSelector::SelectedInputClock(CClock** Clock, BOOLEAN TraceErrors) {
    *Clock = NULL;
    UCHAR pin = 0;
    NTSTATUS status = GetSelectedInput(&pin);
    if (!NT_SUCCESS(status)) {
        if (TraceErrors) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock selector %u: no selected input %!STATUS!", GetID(),
                        status);
        }
        return status;
    }
    if (pin == 0 || pin > GetInputCount()) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock selector %u: pin %u of %u", GetID(), pin,
                    GetInputCount());
        return STATUS_NOT_SUPPORTED;
    }
    *Clock = InputClock(pin - 1);
    if (*Clock == NULL) {
        if (TraceErrors) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock selector %u: pin %u names no clock", GetID(), pin);
        }
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CClockSelector::GetCurrentFrequency(PULONG Frequency) {
    if (Frequency == NULL) return STATUS_INVALID_PARAMETER;
    CClock* input = NULL;
    NTSTATUS status = SelectedInputClock(&input, FALSE);
    if (!NT_SUCCESS(status)) return status;
    return input->GetCurrentFrequency(Frequency);
}

NTSTATUS CClockSelector::SetFrequency(ULONG Frequency, BOOLEAN Force) {
    CClock* input = NULL;
    NTSTATUS status = SelectedInputClock(&input, TRUE);
    if (!NT_SUCCESS(status)) return status;
    return input->SetFrequency(Frequency, Force);
}

BOOLEAN CClockSelector::IsClockValid() {
    CClock* input = NULL;
    if (!NT_SUCCESS(SelectedInputClock(&input, FALSE))) return FALSE;
    return input->IsClockValid();
}

NTSTATUS CClockSelector::GetFrequencyRange(PULONG Lowest, PULONG Highest, ULONG LowLimit, ULONG HighLimit) {
    if (Lowest == NULL || Highest == NULL) return STATUS_INVALID_PARAMETER;
    ULONG lowest = 0;
    ULONG highest = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < GetInputCount(); i++) {
        CClock* input = InputClock(i);
        if (input == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock selector %u: input %u is missing", GetID(),
                        GetInputs()[i]);
            return STATUS_NOT_SUPPORTED;
        }
        ULONG inputLowest = 0;
        ULONG inputHighest = 0;
        status = input->GetFrequencyRange(&inputLowest, &inputHighest, LowLimit, HighLimit);
        if (!NT_SUCCESS(status)) continue;
        if (lowest == 0 || inputLowest < lowest) lowest = inputLowest;
        if (highest == 0 || inputHighest > highest) highest = inputHighest;
    }
    *Lowest = lowest;
    *Highest = highest;
    return status;
}

NTSTATUS CClockSelector::IsFrequencySupported(ULONG Frequency) {
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < GetInputCount(); i++) {
        CClock* input = InputClock(i);
        if (input == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock selector %u: input %u is missing", GetID(),
                        GetInputs()[i]);
            return STATUS_NOT_SUPPORTED;
        }
        status = input->IsFrequencySupported(Frequency);
        if (NT_SUCCESS(status)) return status;
    }
    return status;
}

NTSTATUS CClockSelector::CheckSelectorChains(CAudioEntity* Entities) {
    for (CAudioEntity* entity = Entities; entity != NULL; entity = entity->GetNext()) {
        CClockSelector* selector = AsClockSelector(entity);
        if (selector != NULL) selector->m_ChainMark = 0;
    }
    for (CAudioEntity* entity = Entities; entity != NULL; entity = entity->GetNext()) {
        CClockSelector* selector = AsClockSelector(entity);
        if (selector != NULL && selector->m_ChainMark == 0 && !selector->VisitChain(1)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS,
                        "Clock selector %u leads back to itself or past %lu selectors", selector->GetID(),
                        MaxSelectorChain);
            return STATUS_NOT_SUPPORTED;
        }
    }
    return STATUS_SUCCESS;
}

// Depth-first walk from a selector at Depth (1 for the first of a chain). A
// selector on the current path is marked ChainOnPath; a finished one holds the
// number of selectors of the longest chain that starts at it, so that a chain
// reaching it from above is measured to its end, whatever the list order.
BOOLEAN CClockSelector::VisitChain(ULONG Depth) {
    if (Depth > MaxSelectorChain) return FALSE;
    m_ChainMark = ChainOnPath;
    ULONG longest = 1;
    for (ULONG i = 0; i < GetInputCount(); i++) {
        CClockSelector* input = AsClockSelector(FindEntity(GetInputs()[i]));
        if (input == NULL) continue;
        if (input->m_ChainMark == ChainOnPath) return FALSE;
        if (input->m_ChainMark == 0 && !input->VisitChain(Depth + 1)) return FALSE;
        if (Depth + input->m_ChainMark > MaxSelectorChain) return FALSE;
        if (1UL + input->m_ChainMark > longest) longest = 1UL + input->m_ChainMark;
    }
    m_ChainMark = (UCHAR)longest;
    return TRUE;
}
