// Input and output terminals.
#include "usb/audioterminal.h"

#include <ntstrsafe.h>

#include "usb/audioclassdefs.h"
#include "usb/audioclock.h"
#include "trace.h"
#include "usb/usbaudiodevice.h"

namespace {

// Bytes of each terminal descriptor that are read, per Audio Class version.
const ULONG InputTerminal20Length = 16;   // bmControls at 14-15
const ULONG InputTerminal10Length = 6;    // wTerminalType at 4-5
const ULONG OutputTerminal20Length = 11;  // bmControls at 9-10
const ULONG OutputTerminal10Length = 8;   // bSourceID at 7

// Controls a terminal can announce, two bits each: the last input index, 5, uses bits 10 and 11 of
// the 16-bit bmControls.
const UCHAR InputTerminalControls = 6;
const UCHAR OutputTerminalControls = 5;
// Control selectors count from 1 while the bit pairs of bmControls count from 0.
const UCHAR ConnectorControlIndex = TE_CONNECTOR_CONTROL - 1;

}  // namespace

// Accepts NULL, so a FindEntity result can be passed in without a test of its own.
CTerminal* AsTerminal(CAudioEntity* Entity) {
    return Entity != NULL && Entity->IsTerminal() ? static_cast<CTerminal*>(Entity) : NULL;
}

CTerminal::CTerminal(CUsbAudioDevice* Device, PUCHAR Descriptor)
    : CAudioEntity(Device, Descriptor), m_ClockSource(NULL) {}

CTerminal::~CTerminal() {}

USHORT CTerminal::GetTerminalType() {
    if (m_Descriptor == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Terminal without a descriptor");
        return 0x0100;
    }
    return ReadDescriptorUshort(m_Descriptor + TERMINAL_TYPE_OFFSET);
}

// Needs the complete entity list and a descriptor already checked to reach Offset; both Inits test
// the length first. The member is assigned before the test, so a refused terminal holds NULL.
NTSTATUS CTerminal::ResolveClock(ULONG Offset) {
    CAudioEntity* clock = FindEntity(m_Descriptor[Offset]);
    m_ClockSource = AsClock(clock);
    if (m_ClockSource == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Terminal %u: clock %u %s", GetID(), m_Descriptor[Offset],
                    clock == NULL ? "is missing" : "is no clock");
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

// Index must lie below ControlCount, which differs between input and output terminals. On Audio
// Class 1.0 GetControls gives 0, so a valid index reports an absent control.
BOOLEAN CTerminal::HasControlOf(UCHAR Index, UCHAR ControlCount) {
    if (Index >= ControlCount) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Terminal %u: no control index %u", GetID(), Index);
        return FALSE;
    }
    USHORT controls = GetControls();
    // Example: controls 0x0004 and Index 1 give (0x0004 >> 2) & 3 = 1, a control that can be read
    // but not set.
    UCHAR field = (UCHAR)((controls >> (2 * Index)) & 3);
    // The low bit means readable and the high bit settable. Settable without readable is no valid
    // combination, so the control counts as absent.
    if (field == 2) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Terminal %u: invalid control field at %u in 0x%04X", GetID(),
                    Index, controls);
        return FALSE;
    }
    return field != 0;
}

ULONG CTerminal::ReadConnector() {
    // Without this control no request goes to the device, and the caller gets "cannot be read"
    // instead of "not connected".
    if (!HasControl(ConnectorControlIndex)) return 0xFFFFFFFF;
    // The answer is the cluster {bNrChannels, bmChannelConfig, iChannelNames}.
    UCHAR cluster[6];
    RtlZeroMemory(cluster, sizeof(cluster));
    NTSTATUS status = m_Device->ClassRequest(AUDIO_GET_INTERFACE, AUDIO_REQUEST_CUR, TE_CONNECTOR_CONTROL, 0, GetID(),
                                             sizeof(cluster), cluster);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Terminal %u: GET CUR connector failed %!STATUS!", GetID(),
                    status);
        return 0xFFFFFFFF;
    }
    // Only presence matters: a cluster of 2 channels and one of 8 both give 1.
    return cluster[0] != 0 ? 1 : 0;
}

// --- Input terminal ---

CInputTerminal::CInputTerminal(CUsbAudioDevice* Device, PUCHAR Descriptor) : CTerminal(Device, Descriptor) {}

CInputTerminal::~CInputTerminal() {}

NTSTATUS CInputTerminal::Init() {
    // Audio Class 1.0 terminals name no clock, so the shorter length is enough and GetClock stays
    // NULL.
    if (!IsAudioClass20()) {
        if (!HasBytes(InputTerminal10Length)) return RefuseShortDescriptor(InputTerminal10Length);
        m_ClockSource = NULL;
        return STATUS_SUCCESS;
    }
    // The length test comes first because ResolveClock reads the clock ID without checking
    // bLength.
    if (!HasBytes(InputTerminal20Length)) return RefuseShortDescriptor(InputTerminal20Length);
    return ResolveClock(INPUT_TERMINAL20_CLOCK_OFFSET);
}

NTSTATUS CInputTerminal::GetName(PCHAR Buffer, ULONG Size) {
    if (Buffer == NULL) return STATUS_INVALID_PARAMETER;
    return RtlStringCchPrintfA(Buffer, Size, "IT(%ld)", (LONG)GetID());
}

ULONG CInputTerminal::GetSourceID(int Index) {
    UNREFERENCED_PARAMETER(Index);
    // Audio enters the function here, so no other entity feeds this one.
    return AUDIO_ENTITY_NO_SOURCE;
}

ULONG CInputTerminal::GetClockSourceID() {
    return IsAudioClass20() ? m_Descriptor[INPUT_TERMINAL20_CLOCK_OFFSET] : AUDIO_ENTITY_NO_SOURCE;
}

USHORT CInputTerminal::GetControls() {
    return IsAudioClass20() ? ReadDescriptorUshort(m_Descriptor + INPUT_TERMINAL20_CONTROLS_OFFSET) : 0;
}

BOOLEAN CInputTerminal::HasControl(UCHAR Index) { return HasControlOf(Index, InputTerminalControls); }

ULONG CInputTerminal::IsConnected() { return ReadConnector(); }

// --- Output terminal ---

COutputTerminal::COutputTerminal(CUsbAudioDevice* Device, PUCHAR Descriptor)
    : CTerminal(Device, Descriptor), m_Source(NULL) {}

COutputTerminal::~COutputTerminal() {}

NTSTATUS COutputTerminal::Init() {
    // The clock and control fields exist only on 2.0, hence 11 bytes there and 8 on 1.0.
    const ULONG needed = IsAudioClass20() ? OutputTerminal20Length : OutputTerminal10Length;
    if (!HasBytes(needed)) return RefuseShortDescriptor(needed);
    // The source may be an entity of any kind and may stand later in the descriptors. Only its
    // existence is tested, which is why Init waits for the finished list.
    m_Source = FindEntity(m_Descriptor[OUTPUT_TERMINAL_SOURCE_OFFSET]);
    if (m_Source == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Output terminal %u: source %u is missing", GetID(),
                    m_Descriptor[OUTPUT_TERMINAL_SOURCE_OFFSET]);
        return STATUS_NOT_SUPPORTED;
    }
    if (!IsAudioClass20()) {
        m_ClockSource = NULL;
        return STATUS_SUCCESS;
    }
    return ResolveClock(OUTPUT_TERMINAL20_CLOCK_OFFSET);
}

NTSTATUS COutputTerminal::GetName(PCHAR Buffer, ULONG Size) {
    if (Buffer == NULL) return STATUS_INVALID_PARAMETER;
    return RtlStringCchPrintfA(Buffer, Size, "OT(%ld)", (LONG)GetID());
}

ULONG COutputTerminal::GetSourceID(int Index) {
    UNREFERENCED_PARAMETER(Index);
    return m_Descriptor[OUTPUT_TERMINAL_SOURCE_OFFSET];
}

ULONG COutputTerminal::GetClockSourceID() {
    return IsAudioClass20() ? m_Descriptor[OUTPUT_TERMINAL20_CLOCK_OFFSET] : AUDIO_ENTITY_NO_SOURCE;
}

USHORT COutputTerminal::GetControls() {
    return IsAudioClass20() ? ReadDescriptorUshort(m_Descriptor + OUTPUT_TERMINAL20_CONTROLS_OFFSET) : 0;
}

BOOLEAN COutputTerminal::HasControl(UCHAR Index) { return HasControlOf(Index, OutputTerminalControls); }

ULONG COutputTerminal::IsConnected() { return ReadConnector(); }
