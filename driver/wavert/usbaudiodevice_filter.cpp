// The WaveRT filter descriptor builder and the per-direction format lists.
//
// Pins are made one per terminal in entity order. Each pin joins one of two
// chains (capture: physical inputs to the capture streaming pin; render: the
// render streaming pin to the physical outputs); unit nodes are linked in
// after the element their unit is fed by, the converters next to the bridge
// pins, and the connections follow the chains. Once built, each chain stays
// a ring of its elements so that a pin's direction can be found by walking it.
#include "wavert/usbaudiodevice_filter.h"

#include "usb/audioclassdefs.h"
#include "usb/audioterminal.h"
#include "usb/audiounit.h"
#include "wavert/miniportwavert.h"
#include "trace.h"
#include "usb/usbaudiodevice.h"

// Pool tag "datr": a streaming pin's own copy of its data-range array.
#define DATR_POOL_TAG 'rtad'

const KSDATARANGE BridgeDataRange = {{sizeof(KSDATARANGE),
                                      0,
                                      0,
                                      0,
                                      {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                                      {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
                                      {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};

namespace {

const PKSDATARANGE BridgeDataRanges[] = {const_cast<PKSDATARANGE>(&BridgeDataRange)};

// The KS node type of a USB terminal type: {DFF2xxxx-F70F-11D0-B917-00A0C9223196}
// with xxxx = 0x19E0 + the terminal type.
constexpr GUID TerminalTypeGuid(USHORT Type) {
    return {(ULONG)(0xDFF20000UL + 0x19E0 + Type), 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
}

struct TerminalNodeType {
    USHORT Type;
    GUID Guid;
    PCSTR Name;
};

#define TERMINAL_TYPE(type, name) \
    { type, TerminalTypeGuid(type), name }

const TerminalNodeType TerminalNodeTypes[] = {
    TERMINAL_TYPE(0x0201, "Microphone"),
    TERMINAL_TYPE(0x0202, "DesktopMicrophone"),
    TERMINAL_TYPE(0x0203, "PersonalMicrophone"),
    TERMINAL_TYPE(0x0204, "OmniDirectionalMicrophone"),
    TERMINAL_TYPE(0x0205, "MicrophoneArray"),
    TERMINAL_TYPE(0x0206, "ProcessingMicrophoneArray"),
    TERMINAL_TYPE(0x0301, "Speaker"),
    TERMINAL_TYPE(0x0302, "Headphones"),
    TERMINAL_TYPE(0x0303, "HeadMountedDisplayAudio"),
    TERMINAL_TYPE(0x0304, "DesktopSpeaker"),
    TERMINAL_TYPE(0x0305, "RoomSpeaker"),
    TERMINAL_TYPE(0x0306, "CommunicationSpeaker"),
    TERMINAL_TYPE(0x0307, "LowFrequencyEffectsSpeaker"),
    TERMINAL_TYPE(0x0401, "Handset"),
    TERMINAL_TYPE(0x0402, "Headset"),
    TERMINAL_TYPE(0x0403, "SpeakerphoneNoEchoReduction"),
    TERMINAL_TYPE(0x0404, "EchoSuppressingSpeakerphone"),
    TERMINAL_TYPE(0x0405, "EchoCancelingSpeakerphone"),
    TERMINAL_TYPE(0x0501, "PhoneLine"),
    TERMINAL_TYPE(0x0502, "Telephone"),
    TERMINAL_TYPE(0x0503, "DownLinePhone"),
    TERMINAL_TYPE(0x0601, "AnalogConnector"),
    TERMINAL_TYPE(0x0602, "DigitalAudioInterface"),
    TERMINAL_TYPE(0x0603, "LineConnector"),
    TERMINAL_TYPE(0x0604, "LegacyAudioConnector"),
    TERMINAL_TYPE(0x0605, "SpdifInterface"),
    TERMINAL_TYPE(0x0606, "1394DaStream"),
    TERMINAL_TYPE(0x0607, "1394DvStreamSoundtrack"),
    TERMINAL_TYPE(0x0701, "LevelCalibrationNoiseSource"),
    TERMINAL_TYPE(0x0702, "EqualizationNoise"),
    TERMINAL_TYPE(0x0703, "CdPlayer"),
    TERMINAL_TYPE(0x0704, "DatIoDigitalAudioTape"),
    TERMINAL_TYPE(0x0705, "DccIoDigitalCompactCassette"),
    TERMINAL_TYPE(0x0706, "Minidisk"),
    TERMINAL_TYPE(0x0707, "AnalogTape"),
    TERMINAL_TYPE(0x0708, "Phonograph"),
    TERMINAL_TYPE(0x0709, "VcrAudio"),
    TERMINAL_TYPE(0x070A, "VideoDiscAudio"),
    TERMINAL_TYPE(0x070B, "DvdAudio"),
    TERMINAL_TYPE(0x070C, "TvTunerAudio"),
    TERMINAL_TYPE(0x070D, "SatelliteReceiverAudio"),
    TERMINAL_TYPE(0x070E, "CableTunerAudio"),
    TERMINAL_TYPE(0x070F, "DssAudio"),
    TERMINAL_TYPE(0x0710, "RadioReceiver"),
    TERMINAL_TYPE(0x0711, "RadioTransmitter"),
    TERMINAL_TYPE(0x0712, "MultitrackRecorder"),
    TERMINAL_TYPE(0x0713, "Synthesizer"),
};

struct NamedGuid {
    const GUID* Guid;
    PCSTR Name;
};

const NamedGuid NodeTypeNames[] = {
    {&KSNODETYPE_ADC, "ADC"},           {&KSNODETYPE_DAC, "DAC"},
    {&KSNODETYPE_MUTE, "Mute"},         {&KSNODETYPE_VOLUME, "Volume"},
    {&KSNODETYPE_TONE, "Tone"},         {&KSNODETYPE_EQUALIZER, "Equalizer"},
    {&KSNODETYPE_AGC, "AGC"},           {&KSNODETYPE_DELAY, "Delay"},
    {&KSNODETYPE_LOUDNESS, "Loudness"}, {&KSNODETYPE_DEV_SPECIFIC, "DevSpecific"},
    {&KSCATEGORY_AUDIO, "Audio"},
};

// The node groups of a feature unit, in node order: one node when any of the
// group's controls (bits by Audio Class control number) is present.
struct FeatureNodeGroup {
    ULONG Controls;
    const GUID* Type;
    const PCAUTOMATION_TABLE* AutomationTable;
};

const FeatureNodeGroup FeatureNodeGroups[] = {
    {1UL << 0, &KSNODETYPE_MUTE, &MuteNodeAutomationTable},
    {1UL << 1, &KSNODETYPE_VOLUME, &VolumeNodeAutomationTable},
    {(1UL << 2) | (1UL << 3) | (1UL << 4) | (1UL << 8), &KSNODETYPE_TONE, NULL},
    {1UL << 5, &KSNODETYPE_EQUALIZER, NULL},
    {1UL << 6, &KSNODETYPE_AGC, NULL},
    {1UL << 7, &KSNODETYPE_DELAY, NULL},
    {1UL << 9, &KSNODETYPE_LOUDNESS, NULL},
    {1UL << 10, &KSNODETYPE_DEV_SPECIFIC, NULL},
    {1UL << 11, &KSNODETYPE_DEV_SPECIFIC, NULL},
    {1UL << 12, &KSNODETYPE_DEV_SPECIFIC, NULL},
    {1UL << 13, &KSNODETYPE_DEV_SPECIFIC, NULL},
    {1UL << 14, &KSNODETYPE_DEV_SPECIFIC, NULL},
};

BOOLEAN HasGroup(CFeatureUnit* Unit, const FeatureNodeGroup& Group) {
    for (UCHAR control = 0; control < 32; control++) {
        if ((Group.Controls & (1UL << control)) != 0 && Unit->HasControl(control)) return TRUE;
    }
    return FALSE;
}

ULONG NodesOfUnit(CAudioEntity* Unit) {
    CFeatureUnit* feature = AsFeatureUnit(Unit);
    if (feature == NULL) return 1;
    ULONG count = 0;
    for (const FeatureNodeGroup& group : FeatureNodeGroups) {
        if (HasGroup(feature, group)) count++;
    }
    return count;
}

PVOID AllocateZeroed(SIZE_T Size, ULONG Tag) {
    PVOID memory = ExAllocatePoolWithTag(NonPagedPoolNx, Size, Tag);
    if (memory != NULL) RtlZeroMemory(memory, Size);
    return memory;
}

FilterPinRecord* PinArray(PPCFILTER_DESCRIPTOR Descriptor) {
    return reinterpret_cast<FilterPinRecord*>(const_cast<PCPIN_DESCRIPTOR*>(Descriptor->Pins));
}

FilterNodeRecord* NodeArray(PPCFILTER_DESCRIPTOR Descriptor) {
    return reinterpret_cast<FilterNodeRecord*>(const_cast<PCNODE_DESCRIPTOR*>(Descriptor->Nodes));
}

BOOLEAN IsUnlinked(const LIST_ENTRY* Link) { return Link->Flink == Link; }

VOID SetSource(PCCONNECTION_DESCRIPTOR* Connection, FilterChainEntry* Entry) {
    Connection->FromNode = Entry->IsPin ? PCFILTER_NODE : Entry->Index;
    Connection->FromNodePin = Entry->IsPin ? Entry->Index : KSNODEPIN_STANDARD_OUT;
}

VOID SetDestination(PCCONNECTION_DESCRIPTOR* Connection, FilterChainEntry* Entry) {
    Connection->ToNode = Entry->IsPin ? PCFILTER_NODE : Entry->Index;
    Connection->ToNodePin = Entry->IsPin ? Entry->Index : KSNODEPIN_STANDARD_IN;
}

ULONG ChainLength(PLIST_ENTRY Head) {
    ULONG count = 0;
    for (PLIST_ENTRY link = Head->Flink; link != Head; link = link->Flink) count++;
    return count;
}

// One build: the descriptor and the two chain heads, which exist only while it runs.
class FilterBuilder {
public:
    FilterBuilder(CUsbAudioDevice* Device, PPCFILTER_DESCRIPTOR Descriptor)
        : m_Device(Device), m_Descriptor(Descriptor) {
        InitializeListHead(&m_Capture);
        InitializeListHead(&m_Render);
    }
    ~FilterBuilder() {
        // The elements stay linked in rings without the heads.
        RemoveEntryList(&m_Capture);
        RemoveEntryList(&m_Render);
    }

    NTSTATUS BuildPins(ULONG Count, NTSTATUS Status);
    NTSTATUS BuildNodes();
    NTSTATUS BuildConnections();
    VOID Trace();

private:
    NTSTATUS MakeStreamingPin(FilterPinRecord* Pin, BOOLEAN Input);
    VOID MakeBridgePin(FilterPinRecord* Pin, BOOLEAN Input);
    ULONG CountNodes();
    VOID NumberNodes();
    VOID PlaceUnitNodes();
    VOID PlaceConverters();
    PLIST_ENTRY FindPlacement(ULONG SourceId);
    PLIST_ENTRY FindPlacementIn(PLIST_ENTRY Head, ULONG SourceId);
    FilterNodeRecord* FirstNodeOfType(const GUID& Type);
    VOID FillConnections(PLIST_ENTRY Head, PCCONNECTION_DESCRIPTOR** Cursor);

    CUsbAudioDevice* m_Device;
    PPCFILTER_DESCRIPTOR m_Descriptor;
    LIST_ENTRY m_Capture;
    LIST_ENTRY m_Render;
};

NTSTATUS FilterBuilder::BuildPins(ULONG Count, NTSTATUS Status) {
    auto* pins = static_cast<FilterPinRecord*>(AllocateZeroed(sizeof(FilterPinRecord) * Count, USBA_POOL_TAG));
    if (pins == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "No memory for %lu pins", Count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Descriptor->AutomationTable = &FilterAutomationTable;
    m_Descriptor->PinSize = sizeof(FilterPinRecord);
    m_Descriptor->PinCount = Count;
    m_Descriptor->Pins = &pins->Descriptor;

    CTerminalIterator terminals(m_Device->GetEntities(), m_Device->IsAudioClass20());
    for (ULONG index = 0; index < Count; index++) {
        CTerminal* terminal = AsTerminal(terminals.Next());
        FilterPinRecord* pin = &pins[index];
        pin->Terminal = terminal;
        pin->Chain.Index = index;
        pin->Chain.IsPin = 1;
        InitializeListHead(&pin->Chain.Link);
        const BOOLEAN input = terminal->GetSubtype() == AC_INPUT_TERMINAL;
        if (terminal->GetTerminalType() == USB_TERMINAL_STREAMING) {
            NTSTATUS status = MakeStreamingPin(pin, input);
            if (!NT_SUCCESS(status)) Status = status;
        } else {
            MakeBridgePin(pin, input);
        }
    }
    return Status;
}

NTSTATUS FilterBuilder::MakeStreamingPin(FilterPinRecord* Pin, BOOLEAN Input) {
    PCPIN_DESCRIPTOR& pin = Pin->Descriptor;
    pin.MaxGlobalInstanceCount = 1;
    pin.MaxFilterInstanceCount = 1;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    pin.KsPinDescriptor.DataFlow = Input ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    // Playback data enters the device at its streaming input terminal.
    if (Input) {
        InsertHeadList(&m_Render, &Pin->Chain.Link);
    } else {
        InsertTailList(&m_Capture, &Pin->Chain.Link);
    }

    StreamingInterfaceRecord* record = Input ? m_Device->GetPlaybackInterface() : m_Device->GetCaptureInterface();
    if (record == NULL || record->AlternateSettingCount == 0 || record->Formats.Entries == NULL ||
        record->Formats.Count == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "Streaming pin %lu: no %s data ranges at %lu Hz", Pin->Chain.Index,
                    Input ? "render" : "capture", m_Device->GetSampleRate());
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG count = record->Formats.Count;
    auto* ranges = static_cast<PKSDATARANGE*>(AllocateZeroed(sizeof(PKSDATARANGE) * count, DATR_POOL_TAG));
    if (ranges == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "Streaming pin %lu: no memory for %lu data ranges",
                    Pin->Chain.Index, count);
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < count; i++) {
        ranges[i] = const_cast<PKSDATARANGE>(&record->Formats.Entries[i]->DataRange);
    }
    pin.KsPinDescriptor.DataRangesCount = count;
    pin.KsPinDescriptor.DataRanges = ranges;
    return STATUS_SUCCESS;
}

VOID FilterBuilder::MakeBridgePin(FilterPinRecord* Pin, BOOLEAN Input) {
    KSPIN_DESCRIPTOR& pin = Pin->Descriptor.KsPinDescriptor;
    pin.Communication = KSPIN_COMMUNICATION_BRIDGE;
    pin.DataRangesCount = 1;
    pin.DataRanges = BridgeDataRanges;
    pin.Category = m_Device->GetTerminalNodeType(Pin->Terminal->GetTerminalType());
    pin.DataFlow = Input ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    if (Input) {
        InsertHeadList(&m_Capture, &Pin->Chain.Link);
    } else {
        InsertTailList(&m_Render, &Pin->Chain.Link);
    }
}

ULONG FilterBuilder::CountNodes() {
    ULONG count = (IsListEmpty(&m_Capture) ? 0 : 1) + (IsListEmpty(&m_Render) ? 0 : 1);
    CUnitIterator units(m_Device->GetEntities(), m_Device->IsAudioClass20());
    for (CAudioEntity* unit = units.Next(); unit != NULL; unit = units.Next()) count += NodesOfUnit(unit);
    return count;
}

NTSTATUS FilterBuilder::BuildNodes() {
    const ULONG count = CountNodes();
    if (count == 0) return STATUS_SUCCESS;
    auto* nodes = static_cast<FilterNodeRecord*>(AllocateZeroed(sizeof(FilterNodeRecord) * count, USBA_POOL_TAG));
    if (nodes == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "No memory for %lu nodes", count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Descriptor->NodeSize = sizeof(FilterNodeRecord);
    m_Descriptor->NodeCount = count;
    m_Descriptor->Nodes = &nodes->Descriptor;
    NumberNodes();
    PlaceUnitNodes();
    PlaceConverters();
    return STATUS_SUCCESS;
}

VOID FilterBuilder::NumberNodes() {
    FilterNodeRecord* nodes = NodeArray(m_Descriptor);
    ULONG index = 0;
    auto add = [&](const GUID* type, const PCAUTOMATION_TABLE* table, CAudioEntity* entity) {
        FilterNodeRecord* node = &nodes[index];
        node->Descriptor.Type = type;
        node->Descriptor.AutomationTable = table;
        node->Entity = entity;
        node->Chain.Index = index++;
        node->Chain.IsPin = 0;
        InitializeListHead(&node->Chain.Link);
    };
    if (!IsListEmpty(&m_Capture)) add(&KSNODETYPE_ADC, NULL, NULL);
    if (!IsListEmpty(&m_Render)) add(&KSNODETYPE_DAC, NULL, NULL);
    CUnitIterator units(m_Device->GetEntities(), m_Device->IsAudioClass20());
    for (CAudioEntity* unit = units.Next(); unit != NULL; unit = units.Next()) {
        CFeatureUnit* feature = AsFeatureUnit(unit);
        if (feature == NULL) {
            add(&KSNODETYPE_DEV_SPECIFIC, NULL, unit);
            continue;
        }
        for (const FeatureNodeGroup& group : FeatureNodeGroups) {
            if (HasGroup(feature, group)) add(group.Type, group.AutomationTable, unit);
        }
    }
}

// The element a node fed by SourceId goes after: the first element of the
// capture chain, then of the render chain, that is not its chain's last and
// stands for that entity. When it is a node, the unit's other nodes that
// follow it are passed too, so that a unit fed by a feature unit comes after
// all of that unit's nodes.
PLIST_ENTRY FilterBuilder::FindPlacement(ULONG SourceId) {
    PLIST_ENTRY found = FindPlacementIn(&m_Capture, SourceId);
    return found != NULL ? found : FindPlacementIn(&m_Render, SourceId);
}

PLIST_ENTRY FilterBuilder::FindPlacementIn(PLIST_ENTRY Head, ULONG SourceId) {
    for (PLIST_ENTRY link = Head->Flink; link != Head && link->Flink != Head; link = link->Flink) {
        CAudioEntity* entity = EntityOfChainEntry(ChainEntryOfLink(link));
        if (entity == NULL || entity->GetID() != SourceId) continue;
        if (ChainEntryOfLink(link)->IsPin) return link;
        while (link->Flink->Flink != Head) {
            FilterNodeRecord* next = NodeOfChainEntry(ChainEntryOfLink(link->Flink));
            if (next == NULL || next->Entity != entity) break;
            link = link->Flink;
        }
        return link;
    }
    return NULL;
}

VOID FilterBuilder::PlaceUnitNodes() {
    FilterNodeRecord* nodes = NodeArray(m_Descriptor);
    for (ULONG i = 0; i < m_Descriptor->NodeCount; i++) {
        FilterNodeRecord* node = &nodes[i];
        if (node->Entity == NULL) continue;
        const ULONG source = node->Entity->GetSourceID(0);
        PLIST_ENTRY after = FindPlacement(source);
        if (after == NULL) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_WAVERT, "Node %lu (unit %u): source %lu is in no chain", i,
                        node->Entity->GetID(), source);
            continue;
        }
        InsertHeadList(after, &node->Chain.Link);
    }
}

FilterNodeRecord* FilterBuilder::FirstNodeOfType(const GUID& Type) {
    FilterNodeRecord* nodes = NodeArray(m_Descriptor);
    for (ULONG i = 0; i < m_Descriptor->NodeCount; i++) {
        if (IsEqualGUID(*nodes[i].Descriptor.Type, Type)) return &nodes[i];
    }
    return NULL;
}

// The ADC goes after the capture chain's bridge input, the DAC before the
// render chain's bridge output. With several such pins a converter joins only
// the first: linking one entry twice would break both chains.
VOID FilterBuilder::PlaceConverters() {
    FilterPinRecord* pins = PinArray(m_Descriptor);
    for (ULONG i = 0; i < m_Descriptor->PinCount; i++) {
        const KSPIN_DESCRIPTOR& ks = pins[i].Descriptor.KsPinDescriptor;
        if (ks.Communication != KSPIN_COMMUNICATION_NONE && ks.Communication != KSPIN_COMMUNICATION_BRIDGE) continue;
        const BOOLEAN input = ks.DataFlow == KSPIN_DATAFLOW_IN;
        FilterNodeRecord* converter = FirstNodeOfType(input ? KSNODETYPE_ADC : KSNODETYPE_DAC);
        if (converter == NULL) continue;
        if (!IsUnlinked(&converter->Chain.Link)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_WAVERT, "Pin %lu: the %s is placed already", i,
                        input ? "ADC" : "DAC");
            continue;
        }
        if (input) {
            InsertHeadList(&pins[i].Chain.Link, &converter->Chain.Link);
        } else {
            InsertTailList(&pins[i].Chain.Link, &converter->Chain.Link);
        }
    }
}

NTSTATUS FilterBuilder::BuildConnections() {
    const PLIST_ENTRY heads[] = {&m_Capture, &m_Render};
    ULONG count = 0;
    for (PLIST_ENTRY head : heads) {
        const ULONG length = ChainLength(head);
        if (length != 0) count += length - 1;
    }
    if (count == 0) return STATUS_SUCCESS;
    auto* connections =
        static_cast<PCCONNECTION_DESCRIPTOR*>(AllocateZeroed(sizeof(PCCONNECTION_DESCRIPTOR) * count, USBA_POOL_TAG));
    if (connections == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "No memory for %lu connections", count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Descriptor->ConnectionCount = count;
    m_Descriptor->Connections = connections;
    PCCONNECTION_DESCRIPTOR* cursor = connections;
    FillConnections(&m_Capture, &cursor);
    FillConnections(&m_Render, &cursor);
    return STATUS_SUCCESS;
}

VOID FilterBuilder::FillConnections(PLIST_ENTRY Head, PCCONNECTION_DESCRIPTOR** Cursor) {
    for (PLIST_ENTRY link = Head->Flink; link != Head && link->Flink != Head; link = link->Flink) {
        SetSource(*Cursor, ChainEntryOfLink(link));
        SetDestination(*Cursor, ChainEntryOfLink(link->Flink));
        (*Cursor)++;
    }
}

VOID FilterBuilder::Trace() {
    if (!WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_VERBOSE, TRACE_WAVERT)) return;
    FilterPinRecord* pins = PinArray(m_Descriptor);
    for (ULONG i = 0; i < m_Descriptor->PinCount; i++) {
        const KSPIN_DESCRIPTOR& ks = pins[i].Descriptor.KsPinDescriptor;
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_WAVERT, "Pin %lu: terminal %u %s, %s, flow %d, %lu data ranges", i,
                    pins[i].Terminal->GetID(), GetNodeTypeName(ks.Category),
                    ks.Communication == KSPIN_COMMUNICATION_SINK ? "sink" : "bridge", (int)ks.DataFlow,
                    ks.DataRangesCount);
    }
    FilterNodeRecord* nodes = NodeArray(m_Descriptor);
    for (ULONG i = 0; i < m_Descriptor->NodeCount; i++) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_WAVERT, "Node %lu: %s of unit %ld", i,
                    GetNodeTypeName(nodes[i].Descriptor.Type),
                    nodes[i].Entity != NULL ? (LONG)nodes[i].Entity->GetID() : -1L);
    }
    for (ULONG i = 0; i < m_Descriptor->ConnectionCount; i++) {
        const PCCONNECTION_DESCRIPTOR& c = m_Descriptor->Connections[i];
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_WAVERT, "Connection %lu: %ld.%lu -> %ld.%lu", i, (LONG)c.FromNode,
                    c.FromNodePin, (LONG)c.ToNode, c.ToNodePin);
    }
}

}  // namespace

FilterChainEntry* ChainEntryOfLink(PLIST_ENTRY Link) { return CONTAINING_RECORD(Link, FilterChainEntry, Link); }

FilterPinRecord* PinOfChainEntry(FilterChainEntry* Entry) {
    return Entry != NULL && Entry->IsPin ? CONTAINING_RECORD(Entry, FilterPinRecord, Chain) : NULL;
}

FilterNodeRecord* NodeOfChainEntry(FilterChainEntry* Entry) {
    return Entry != NULL && !Entry->IsPin ? CONTAINING_RECORD(Entry, FilterNodeRecord, Chain) : NULL;
}

CAudioEntity* EntityOfChainEntry(FilterChainEntry* Entry) {
    if (FilterPinRecord* pin = PinOfChainEntry(Entry)) return pin->Terminal;
    if (FilterNodeRecord* node = NodeOfChainEntry(Entry)) return node->Entity;
    return NULL;
}

CAudioEntity* CEntityIterator::Next() {
    while (m_Cursor != NULL) {
        CAudioEntity* entity = m_Cursor;
        m_Cursor = m_Cursor->GetNext();
        if (Matches(entity)) return entity;
    }
    return NULL;
}

BOOLEAN CEntityIterator::Matches(CAudioEntity* Entity) { return Entity != NULL; }

BOOLEAN CTerminalIterator::Matches(CAudioEntity* Entity) {
    return Entity != NULL && (Entity->GetSubtype() == AC_INPUT_TERMINAL || Entity->GetSubtype() == AC_OUTPUT_TERMINAL);
}

BOOLEAN CUnitIterator::Matches(CAudioEntity* Entity) {
    if (Entity == NULL) return FALSE;
    const UCHAR subtype = Entity->GetSubtype();
    if (subtype == AC_INPUT_TERMINAL || subtype == AC_OUTPUT_TERMINAL) return FALSE;
    return !m_AudioClass20 ||
           (subtype != AC20_CLOCK_SOURCE && subtype != AC20_CLOCK_SELECTOR && subtype != AC20_CLOCK_MULTIPLIER);
}

PCSTR GetNodeTypeName(const GUID* Type) {
    if (Type == NULL) return "Unknown";
    for (const TerminalNodeType& entry : TerminalNodeTypes) {
        if (IsEqualGUID(entry.Guid, *Type)) return entry.Name;
    }
    for (const NamedGuid& entry : NodeTypeNames) {
        if (IsEqualGUID(*entry.Guid, *Type)) return entry.Name;
    }
    return "Unknown";
}

const GUID* CUsbAudioDevice::GetTerminalNodeType(USHORT TerminalType) {
    for (const TerminalNodeType& entry : TerminalNodeTypes) {
        if (entry.Type == TerminalType) return &entry.Guid;
    }
    return NULL;
}

NTSTATUS CUsbAudioDevice::BuildStreamFormatList(StreamingInterfaceRecord* Record) {
    if (Record == NULL) return STATUS_INVALID_PARAMETER;
    FreeStreamFormatList(Record);
    const KSDATARANGE_AUDIO* rows = NULL;
    ULONG rowCount = 0;
    if (!NT_SUCCESS(GetPinDataRanges(Record->IsInput, &rows, &rowCount)) || rows == NULL || rowCount == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "No pin data-range table for interface %u",
                    Record->InterfaceNumber);
        return STATUS_UNSUCCESSFUL;
    }
    auto* entries =
        static_cast<PCKSDATARANGE_AUDIO*>(AllocateZeroed(sizeof(PCKSDATARANGE_AUDIO) * rowCount, USBA_POOL_TAG));
    if (entries == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG count = 0;
    for (ULONG i = 0; i < rowCount; i++) {
        if (rows[i].MinimumSampleFrequency <= m_SampleRate && rows[i].MaximumSampleFrequency >= m_SampleRate) {
            entries[count++] = &rows[i];
        }
    }
    Record->Formats.Entries = entries;
    Record->Formats.Count = count;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WAVERT, "Interface %u: %lu of %lu data ranges at %lu Hz",
                Record->InterfaceNumber, count, rowCount, m_SampleRate);
    return STATUS_SUCCESS;
}

VOID CUsbAudioDevice::FreeStreamFormatList(StreamingInterfaceRecord* Record) {
    if (Record == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "No streaming interface to free the format list of");
        return;
    }
    if (Record->Formats.Entries != NULL) ExFreePoolWithTag(Record->Formats.Entries, USBA_POOL_TAG);
    Record->Formats.Entries = NULL;
    Record->Formats.Count = 0;
}

#pragma code_seg("PAGE")
NTSTATUS CUsbAudioDevice::BuildFilterDescriptor(PPCFILTER_DESCRIPTOR Descriptor) {
    PAGED_CODE();
    if (Descriptor == NULL) return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(Descriptor, sizeof(*Descriptor));

    NTSTATUS status = STATUS_SUCCESS;
    StreamingInterfaceRecord* const records[] = {m_PlaybackInterface, m_CaptureInterface};
    for (StreamingInterfaceRecord* record : records) {
        if (record == NULL) continue;
        status = BuildStreamFormatList(record);
        if (!NT_SUCCESS(status)) FreeStreamFormatList(record);
    }

    CTerminalIterator terminals(m_Entities, m_IsAudioClass20);
    ULONG pinCount = 0;
    while (terminals.Next() != NULL) pinCount++;
    if (pinCount == 0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WAVERT, "No terminals: empty descriptor %!STATUS!", status);
        return status;
    }

    {
        FilterBuilder builder(this, Descriptor);
        status = builder.BuildPins(pinCount, status);
        if (NT_SUCCESS(status)) status = builder.BuildNodes();
        if (NT_SUCCESS(status)) status = builder.BuildConnections();
        if (NT_SUCCESS(status)) builder.Trace();
    }
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "Descriptor build failed %!STATUS!", status);
        FreeFilterDescriptor(Descriptor);
        RtlZeroMemory(Descriptor, sizeof(*Descriptor));
    }
    return status;
}
#pragma code_seg()

VOID CUsbAudioDevice::FreeFilterDescriptor(PPCFILTER_DESCRIPTOR Descriptor) {
    if (Descriptor == NULL) return;
    FilterPinRecord* pins = PinArray(Descriptor);
    if (pins != NULL) {
        for (ULONG i = 0; i < Descriptor->PinCount; i++) {
            const PKSDATARANGE* ranges = pins[i].Descriptor.KsPinDescriptor.DataRanges;
            if (ranges != NULL && ranges != BridgeDataRanges)
                ExFreePoolWithTag(const_cast<PKSDATARANGE*>(ranges), DATR_POOL_TAG);
        }
        ExFreePoolWithTag(pins, USBA_POOL_TAG);
    }
    Descriptor->PinCount = 0;
    Descriptor->Pins = NULL;
    if (Descriptor->Nodes != NULL) ExFreePoolWithTag(NodeArray(Descriptor), USBA_POOL_TAG);
    Descriptor->NodeCount = 0;
    Descriptor->Nodes = NULL;
    if (Descriptor->Connections != NULL) {
        ExFreePoolWithTag(const_cast<PCCONNECTION_DESCRIPTOR*>(Descriptor->Connections), USBA_POOL_TAG);
    }
    Descriptor->ConnectionCount = 0;
    Descriptor->Connections = NULL;
}
