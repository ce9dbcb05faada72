// The WaveRT filter descriptor built from the entity graph: on the unit's own
// graph at each speed and rate, and on small hand-made graphs for the shapes
// the unit does not have (tone controls, other units, odd sources, missing
// directions, several physical inputs, units behind feature units), with the
// chain rings, the freeing and every allocation failure.
#include "drivermachine.h"

#include "usb/audioclassdefs.h"
#include "usb/audioterminal.h"
#include "usb/audiounit.h"
#include "wavert/usbaudiodevice_filter.h"
#include "wavert/miniportwavert.h"

#include <cstring>
#include <deque>
#include <string>

namespace {

using namespace adaptertest;

// --- reading a descriptor ---

std::string End(ULONG node, ULONG pin) {
    // PCFILTER_NODE stands for the filter itself, and there the pin number says which end is
    // meant, as in "P2". For a real node the node number is enough, as in "N0".
    return node == PCFILTER_NODE ? "P" + std::to_string(pin) : "N" + std::to_string(node);
}

// Gives the connections as text such as "P2>N0", in array order, so that a whole topology can be
// compared at once. The node pin numbers are left out of the text and checked here instead.
std::vector<std::string> Connections(const PCFILTER_DESCRIPTOR& d) {
    std::vector<std::string> out;
    for (ULONG i = 0; i < d.ConnectionCount; i++) {
        const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
        // A node is left at its output and entered at its input.
        if (c.FromNode != PCFILTER_NODE) {
            EXPECT_EQ(c.FromNodePin, ULONG(KSNODEPIN_STANDARD_OUT));
        }
        if (c.ToNode != PCFILTER_NODE) {
            EXPECT_EQ(c.ToNodePin, ULONG(KSNODEPIN_STANDARD_IN));
        }
        out.push_back(End(c.FromNode, c.FromNodePin) + ">" + End(c.ToNode, c.ToNodePin));
    }
    return out;
}

// The array behind d.Pins holds FilterPinRecord, which is more than the port class's own pin
// descriptor. Indexing d.Pins directly would step by the wrong size; the cast gives the stride
// that PinSize states. The nodes work the same way.
const FilterPinRecord* Pins(const PCFILTER_DESCRIPTOR& d) { return reinterpret_cast<const FilterPinRecord*>(d.Pins); }
const FilterNodeRecord* Nodes(const PCFILTER_DESCRIPTOR& d) {
    return reinterpret_cast<const FilterNodeRecord*>(d.Nodes);
}

// Node types by short name, in node order.
std::vector<std::string> NodeTypes(const PCFILTER_DESCRIPTOR& d) {
    std::vector<std::string> out;
    for (ULONG i = 0; i < d.NodeCount; i++) out.push_back(GetNodeTypeName(Nodes(d)[i].Descriptor.Type));
    return out;
}

// The ring a pin's chain link is in, walked forward from the pin.
std::vector<std::string> Ring(const PCFILTER_DESCRIPTOR& d, ULONG pin) {
    std::vector<std::string> out;
    PLIST_ENTRY start = const_cast<PLIST_ENTRY>(&Pins(d)[pin].Chain.Link);
    PLIST_ENTRY link = start;
    // The links form a closed ring without a separate list head, so the starting entry is itself
    // part of the result. The limit of 64 ends the walk if a broken ring does not lead back to the
    // start.
    do {
        FilterChainEntry* entry = ChainEntryOfLink(link);
        out.push_back((entry->IsPin ? "P" : "N") + std::to_string(entry->Index));
        link = link->Flink;
    } while (link != start && out.size() < 64);
    return out;
}

// The defaulted comparison is what lets EXPECT_EQ compare whole vectors of these.
struct PinView {
    KSPIN_DATAFLOW flow;
    KSPIN_COMMUNICATION communication;
    std::string category;
    ULONG ranges;
    bool operator==(const PinView&) const = default;
};

std::vector<PinView> PinViews(const PCFILTER_DESCRIPTOR& d) {
    std::vector<PinView> out;
    for (ULONG i = 0; i < d.PinCount; i++) {
        const KSPIN_DESCRIPTOR& ks = Pins(d)[i].Descriptor.KsPinDescriptor;
        // A pin may have no category at all, which shows as "none" and stays distinct from a
        // category whose name is unknown.
        out.push_back(
            {ks.DataFlow, ks.Communication, ks.Category ? GetNodeTypeName(ks.Category) : "none", ks.DataRangesCount});
    }
    return out;
}

// The flow is seen from the filter: a render stream enters by an IN pin and leaves by an OUT one.
// Clients open the sink pins, while the bridge pins stand for the physical connectors.
const auto kIn = KSPIN_DATAFLOW_IN;
const auto kOut = KSPIN_DATAFLOW_OUT;
const auto kSink = KSPIN_COMMUNICATION_SINK;
const auto kBridge = KSPIN_COMMUNICATION_BRIDGE;

// --- the unit's own graph, through the started driver ---

TEST(UnitDescriptorTest, TheUnitsPathsWithTheirFeatureUnits) {
    DriverMachine machine;
    CAdapterCommon* adapter = DriverMachine::Adapter(machine.Pdo(machine.Plug()));
    ASSERT_NE(adapter, nullptr);
    PPCFILTER_DESCRIPTOR d = nullptr;
    ASSERT_EQ(adapter->GetWaveMiniport()->GetDescription(&d), STATUS_SUCCESS);

    EXPECT_EQ(d->Version, 0u);
    EXPECT_EQ(d->CategoryCount, 0u);
    EXPECT_EQ(d->AutomationTable, &FilterAutomationTable);
    // The port class steps through the arrays by these sizes, so they must be those of the
    // extended records.
    EXPECT_EQ(d->PinSize, sizeof(FilterPinRecord));
    EXPECT_EQ(d->NodeSize, sizeof(FilterNodeRecord));
    // IT 1 (streaming) -> FU 2 -> OT 3 (line out); IT 4 (line in) -> FU 5 -> OT 6 (streaming).
    EXPECT_EQ(PinViews(*d), (std::vector<PinView>{{kIn, kSink, "Audio", 3},
                                                  {kOut, kBridge, "LineConnector", 1},
                                                  {kIn, kBridge, "LineConnector", 1},
                                                  {kOut, kSink, "Audio", 3}}));
    // The ADC and DAC come first, then each feature unit's nodes with mute before volume. Nodes 2
    // and 3 therefore belong to unit 2, and nodes 4 and 5 to unit 5.
    EXPECT_EQ(NodeTypes(*d), (std::vector<std::string>{"ADC", "DAC", "Mute", "Volume", "Mute", "Volume"}));
    EXPECT_EQ(Nodes(*d)[2].Descriptor.AutomationTable, &MuteNodeAutomationTable);
    EXPECT_EQ(Nodes(*d)[3].Descriptor.AutomationTable, &VolumeNodeAutomationTable);
    // The converters are added by the builder and have no entity of the device behind them; a
    // feature unit's node points back to its unit.
    EXPECT_EQ(Nodes(*d)[0].Entity, nullptr);
    EXPECT_EQ(Nodes(*d)[5].Entity->GetID(), 5);
    // The ADC sits right behind the physical input and the DAC right before the physical output.
    // Within a unit the signal meets the volume before the mute, the reverse of the node numbers.
    EXPECT_EQ(Connections(*d), (std::vector<std::string>{"P2>N0", "N0>N5", "N5>N4", "N4>P3",  // capture
                                                         "P0>N3", "N3>N2", "N2>N1", "N1>P1"}));
    // The ring starts at the path's output pin and goes on with its input. Taking the entries from
    // the second on and returning to the first gives the connections: P3, P2, N0, N5, N4 reads as
    // P2>N0>N5>N4>P3, so five entries make four connections.
    EXPECT_EQ(Ring(*d, 3), (std::vector<std::string>{"P3", "P2", "N0", "N5", "N4"}));
    EXPECT_EQ(Ring(*d, 1), (std::vector<std::string>{"P1", "P0", "N3", "N2", "N1"}));
    // The bridge pins share the one analog range.
    EXPECT_EQ(Pins(*d)[1].Descriptor.KsPinDescriptor.DataRanges[0], &BridgeDataRange);
    // A bridge pin cannot be instantiated, hence 0. A streaming pin allows one instance at a time.
    EXPECT_EQ(Pins(*d)[1].Descriptor.MaxGlobalInstanceCount, 0u);
    EXPECT_EQ(Pins(*d)[0].Descriptor.MaxGlobalInstanceCount, 1u);
    EXPECT_EQ(Pins(*d)[0].Descriptor.MaxFilterInstanceCount, 1u);
    EXPECT_EQ(Pins(*d)[0].Terminal->GetID(), 1);
}

struct RangeCase {
    const char* name;
    Speed speed;
    ULONG rate;
    ULONG renderChannels, captureChannels;
};

// GoogleTest finds this by name and prints the case's name in a failure in place of its raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

// The channel counts depend on speed and rate together: high speed offers 20 and 18 channels at
// 48000 but 16 and 16 at 192000, and full speed has 2 each way.
const RangeCase kRangeCases[] = {
    {"SuperSpeed96000", Speed::Super, 96000, 20, 18},
    {"HighSpeed192000", Speed::High, 192000, 16, 16},
    {"HighSpeed48000", Speed::High, 48000, 20, 18},
    {"FullSpeed44100", Speed::Full, 44100, 2, 2},
};

class StreamingRangeTest : public ::testing::TestWithParam<RangeCase> {};

// Each streaming pin carries the table rows that hold the rate, in table order.
TEST_P(StreamingRangeTest, RowsOfTheCurrentRate) {
    const RangeCase& c = GetParam();
    DriverMachine machine;
    CAdapterCommon* adapter = DriverMachine::Adapter(machine.Pdo(machine.PlugWithStoredRate(AtSpeed(c.speed), c.rate)));
    ASSERT_NE(adapter, nullptr);
    PPCFILTER_DESCRIPTOR d = nullptr;
    ASSERT_EQ(adapter->GetWaveMiniport()->GetDescription(&d), STATUS_SUCCESS);
    // Pin 0 is the render stream and pin 3 the capture stream, as the unit's own descriptor above
    // shows; the bridge pins between them carry no table rows.
    for (auto [pin, channels] : {std::pair{0u, c.renderChannels}, std::pair{3u, c.captureChannels}}) {
        const KSPIN_DESCRIPTOR& ks = Pins(*d)[pin].Descriptor.KsPinDescriptor;
        // An assertion, since the loop below reads three entries of DataRanges.
        ASSERT_EQ(ks.DataRangesCount, 3u) << pin;
        const ULONG bits[] = {16, 24, 32};
        for (ULONG i = 0; i < 3; i++) {
            const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(ks.DataRanges[i]);
            EXPECT_EQ(range->MaximumChannels, channels);
            EXPECT_EQ(range->MinimumBitsPerSample, bits[i]);
            EXPECT_EQ(range->MinimumSampleFrequency, c.rate);
            EXPECT_EQ(range->MaximumSampleFrequency, c.rate);
        }
    }
}

// The case names are plain letters and digits because they become part of the test names, where
// GoogleTest accepts little else.
INSTANTIATE_TEST_SUITE_P(Rates, StreamingRangeTest, ::testing::ValuesIn(kRangeCases),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(UnitDescriptorTest, ARateNoRowHoldsFailsTheBuild) {
    DriverMachine machine;
    CAdapterCommon* adapter = DriverMachine::Adapter(machine.Pdo(machine.Plug(AtSpeed(Speed::Full))));
    ASSERT_NE(adapter, nullptr);
    CUsbAudioDevice* device = adapter->GetUsbDevice();
    device->SetSampleRate(48000);  // full speed has only 44100 Hz rows
    PCFILTER_DESCRIPTOR d;
    // The filler shows that a failed build clears the whole structure, and that the builder does
    // not take what was in it for an older descriptor to free.
    std::memset(&d, 0xCC, sizeof d);
    EXPECT_EQ(adapter->BuildFilterDescriptor(&d), STATUS_UNSUCCESSFUL);
    PCFILTER_DESCRIPTOR empty = {};
    EXPECT_EQ(std::memcmp(&d, &empty, sizeof d), 0);
    // The lists stay as built: empty.
    EXPECT_EQ(device->GetPlaybackInterface()->Formats.Count, 0u);
    EXPECT_EQ(device->GetCaptureInterface()->Formats.Count, 0u);
    device->SetSampleRate(44100);
}

// --- hand-made graphs ---

// An Audio Class 1.0 model whose entities and streaming records the test
// lays out; the builder sees it as it sees a device's.
class GraphDevice : public CUsbAudioDevice {
public:
    // The speed flags select the super speed tables, and 48000 has a row there for each of the
    // three depths. The class flag must agree with the descriptors below, which are laid out as
    // Audio Class 1.0.
    explicit GraphDevice(ULONG rate = 48000) {
        m_SuperSpeed = TRUE;
        m_HighSpeed = TRUE;
        m_IsAudioClass20 = FALSE;
        m_SampleRate = rate;
    }

    static std::vector<UCHAR> InputTerminal(UCHAR id, USHORT type) {
        // The type is stored low byte first, so 0x0201 becomes 0x01, 0x02. The 2 and the 3 after
        // it are the channel count and the mask for left and right.
        return {12, CS_INTERFACE, AC_INPUT_TERMINAL, id, UCHAR(type), UCHAR(type >> 8), 0, 2, 3, 0, 0, 0};
    }
    static std::vector<UCHAR> OutputTerminal(UCHAR id, USHORT type, UCHAR source) {
        // An output terminal names its source in the eighth byte. The links of the graph thus run
        // from the output back to the input.
        return {9, CS_INTERFACE, AC_OUTPUT_TERMINAL, id, UCHAR(type), UCHAR(type >> 8), 0, source, 0};
    }
    // The master entry only, two bytes of controls.
    static std::vector<UCHAR> FeatureUnit(UCHAR id, UCHAR source, USHORT controls) {
        // The 2 after the source is the size of one controls entry. With the master entry alone
        // the length is 7 + 2 = 9, and controls of 0x0003 mean mute and volume.
        return {9, CS_INTERFACE, AC_FEATURE_UNIT, id, source, 2, UCHAR(controls), UCHAR(controls >> 8), 0};
    }
    static std::vector<UCHAR> ProcessingUnit(UCHAR id) {
        return {13, CS_INTERFACE, AC10_PROCESSING_UNIT, id, 1, 0, 1, 2, 0, 0, 0, 0, 0};
    }

    CAudioEntity* Add(std::vector<UCHAR> bytes) {
        descriptors_.push_back(std::move(bytes));
        PUCHAR descriptor = descriptors_.back().data();
        // The entity is built in place in pool memory with the driver's tag. The device frees it
        // when it is destroyed: TearDown expects no "USBA" allocation to be left after that.
        PVOID memory = ExAllocatePoolWithTag(NonPagedPoolNx, 256, USBA_POOL_TAG);
        RtlZeroMemory(memory, 256);
        CAudioEntity* entity;
        switch (descriptor[2]) {
        case AC_INPUT_TERMINAL:
            entity = new (memory) CInputTerminal(this, descriptor);
            break;
        case AC_OUTPUT_TERMINAL:
            entity = new (memory) COutputTerminal(this, descriptor);
            break;
        case AC_FEATURE_UNIT:
            entity = new (memory) CFeatureUnit(this, descriptor);
            break;
        default:
            entity = new (memory) CProcessingUnit(this, descriptor);
            break;
        }
        // Appending at the tail keeps the entities in the order of the Add calls, and the tests
        // count on it for pin and node numbers. Walking by the address of the link needs no
        // special case for an empty list.
        CAudioEntity** tail = &m_Entities;
        while (*tail != NULL) tail = (*tail)->NextLink();
        *tail = entity;
        return entity;
    }

    VOID AddStreaming(BOOLEAN capture) {
        auto* record = static_cast<StreamingInterfaceRecord*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(StreamingInterfaceRecord), USBA_POOL_TAG));
        // Zeroing also leaves the format list empty; a build fills it.
        RtlZeroMemory(record, sizeof *record);
        record->IsInput = capture;
        record->InterfaceNumber = UCHAR(capture ? 2 : 1);
        record->AlternateSettingCount = 2;
        // The record goes to the front of the interface list and is also set as the device's
        // playback or capture interface, from which a streaming pin of that direction gets its
        // ranges.
        record->Next = m_StreamingInterfaces;
        m_StreamingInterfaces = record;
        (capture ? m_CaptureInterface : m_PlaybackInterface) = record;
    }

private:
    // The entities are constructed with pointers into these byte vectors. A deque does not move
    // its elements when one is added at the end, so the earlier pointers stay valid.
    std::deque<std::vector<UCHAR>> descriptors_;
};

// Terminal type codes of the USB audio class. A terminal of type kStreaming becomes a streaming
// pin, and the other three become bridge pins.
const USHORT kStreaming = 0x0101, kMicrophone = 0x0201, kSpeaker = 0x0301, kLine = 0x0603;

class GraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The simulated kernel has to run before the device exists, since Add and AddStreaming
        // allocate from its pool.
        simkm::Boot();
        device = std::make_unique<GraphDevice>();
    }
    void TearDown() override {
        // The order matters: the descriptor is freed through the device, the device then releases
        // its entities and records, and after that the pool can be checked for leaks, before the
        // shutdown.
        device->FreeFilterDescriptor(&d);
        device.reset();
        simkm::pool::ClearFaults();
        EXPECT_EQ(simkm::pool::OutstandingAllocations("USBA"), 0u) << simkm::pool::LeakReport("USBA");
        EXPECT_EQ(simkm::pool::OutstandingAllocations("datr"), 0u);
        simkm::Shutdown();
    }

    // A render path IT 1 (streaming) -> [units] -> OT 3 of the given type.
    void RenderPath(USHORT outputType, UCHAR outputSource) {
        device->Add(GraphDevice::InputTerminal(1, kStreaming));
        device->Add(GraphDevice::OutputTerminal(3, outputType, outputSource));
        device->AddStreaming(FALSE);
    }

    std::unique_ptr<GraphDevice> device;
    // Starts zeroed, because TearDown frees it even after a test that built nothing or has freed
    // it already.
    PCFILTER_DESCRIPTOR d = {};
};

TEST_F(GraphTest, RenderPathThroughMuteAndVolume) {
    device->Add(GraphDevice::InputTerminal(1, kStreaming));
    device->Add(GraphDevice::FeatureUnit(2, 1, 0x0003));
    device->Add(GraphDevice::OutputTerminal(3, kLine, 2));
    device->AddStreaming(FALSE);
    ASSERT_EQ(device->BuildFilterDescriptor(&d), STATUS_SUCCESS);
    EXPECT_EQ(PinViews(d), (std::vector<PinView>{{kIn, kSink, "Audio", 3}, {kOut, kBridge, "LineConnector", 1}}));
    EXPECT_EQ(NodeTypes(d), (std::vector<std::string>{"DAC", "Mute", "Volume"}));
    // The unit's two nodes are entered from the higher number: pin 0 leads to the volume N2, then
    // the mute N1, then the DAC N0.
    EXPECT_EQ(Connections(d), (std::vector<std::string>{"P0>N2", "N2>N1", "N1>N0", "N0>P1"}));
}

struct GroupCase {
    const char* name;
    USHORT controls;  // Audio Class 1.0 bmaControls bits
    std::vector<std::string> nodes;
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

// 0x0014 sets bass and treble, and 0x0100 bass boost. 0x03FF sets all ten control bits yet gives
// seven nodes after the DAC, because bass, treble and bass boost share Tone and mid adds no node
// of its own.
const GroupCase kGroups[] = {
    {"BassAndTrebleMakeOneTone", 0x0014, {"DAC", "Tone"}},
    {"BassBoostAloneIsTone", 0x0100, {"DAC", "Tone"}},
    {"EveryGroupInTableOrder", 0x03FF, {"DAC", "Mute", "Volume", "Tone", "Equalizer", "AGC", "Delay", "Loudness"}},
    {"NoControlsNoNode", 0x0000, {"DAC"}},
};

class FeatureGroupTest : public GraphTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(FeatureGroupTest, OneNodePerGroupPresent) {
    const GroupCase& c = GetParam();
    device->Add(GraphDevice::InputTerminal(1, kStreaming));
    device->Add(GraphDevice::FeatureUnit(2, 1, c.controls));
    device->Add(GraphDevice::OutputTerminal(3, kSpeaker, 2));
    device->AddStreaming(FALSE);
    ASSERT_EQ(device->BuildFilterDescriptor(&d), STATUS_SUCCESS);
    EXPECT_EQ(NodeTypes(d), c.nodes);
    // The unit's nodes sit in the chain in reverse of their order.
    std::vector<std::string> ring = Ring(d, 0);
    // The ring holds the path's two pins besides its nodes: eight nodes make ten entries.
    EXPECT_EQ(ring.size(), c.nodes.size() + 2);
    if (c.nodes.size() > 2) {
        // The last node made comes right after the input pin: with eight nodes, pin 0 is followed
        // by N7.
        EXPECT_EQ(ring[1], "N" + std::to_string(c.nodes.size() - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, FeatureGroupTest, ::testing::ValuesIn(kGroups),
                         [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

TEST_F(GraphTest, UnitsWithoutAPlaceGetNodesButNoConnections) {
    device->Add(GraphDevice::InputTerminal(1, kStreaming));
    // Each unit from here on has a mute control alone and so makes one node. Units 2, 4, 5 and 6
    // become nodes 1 to 4, and the processing unit becomes node 5.
    device->Add(GraphDevice::FeatureUnit(2, 3, 0x0001));  // fed by the chain's last element
    device->Add(GraphDevice::FeatureUnit(4, 9, 0x0001));  // fed by nothing that exists
    device->Add(GraphDevice::FeatureUnit(5, 6, 0x0001));  // fed by a unit that comes later
    device->Add(GraphDevice::FeatureUnit(6, 1, 0x0001));
    device->Add(GraphDevice::ProcessingUnit(7));  // names no source at all
    device->Add(GraphDevice::OutputTerminal(3, kSpeaker, 6));
    device->AddStreaming(FALSE);
    ASSERT_EQ(device->BuildFilterDescriptor(&d), STATUS_SUCCESS);
    EXPECT_EQ(NodeTypes(d), (std::vector<std::string>{"DAC", "Mute", "Mute", "Mute", "Mute", "DevSpecific"}));
    // Unit 6 names the input terminal, which is already in the chain, so its node 4 is placed.
    // Unit 5 names unit 6, which comes after it in the list; the builder does not return to it.
    EXPECT_EQ(Connections(d), (std::vector<std::string>{"P0>N4", "N4>N0", "N0>P1"}));
    for (ULONG unplaced : {1u, 2u, 3u, 5u}) {
        const LIST_ENTRY& link = Nodes(d)[unplaced].Chain.Link;
        // A link to itself is an empty ring. Such a node can still be found by its index but
        // belongs to no path, so no connection is made for it.
        EXPECT_EQ(link.Flink, &link) << unplaced;  // linked to itself
    }
}

TEST_F(GraphTest, AUnitFedByAFeatureUnitFollowsAllOfItsNodes) {
    device->Add(GraphDevice::InputTerminal(1, kStreaming));
    device->Add(GraphDevice::FeatureUnit(2, 1, 0x0003));
    device->Add(GraphDevice::FeatureUnit(5, 2, 0x0003));
    device->Add(GraphDevice::OutputTerminal(3, kSpeaker, 5));
    device->AddStreaming(FALSE);
    ASSERT_EQ(device->BuildFilterDescriptor(&d), STATUS_SUCCESS);
    // Nodes: 0 DAC, 1-2 mute and volume of unit 2, 3-4 of unit 5.
    EXPECT_EQ(Connections(d), (std::vector<std::string>{"P0>N2", "N2>N1", "N1>N4", "N4>N3", "N3>N0", "N0>P1"}));
}

TEST_F(GraphTest, BridgePinsOfUnknownTypesHaveNoCategory) {
    device->Add(GraphDevice::InputTerminal(1, kStreaming));
    device->Add(GraphDevice::OutputTerminal(3, 0x0400, 1));  // a type of no table row
    device->Add(GraphDevice::InputTerminal(4, kMicrophone));
    device->Add(GraphDevice::OutputTerminal(6, kStreaming, 4));
    device->AddStreaming(FALSE);
    device->AddStreaming(TRUE);
    // An unknown terminal type does not fail the build; the pin is made without a category.
    ASSERT_EQ(device->BuildFilterDescriptor(&d), STATUS_SUCCESS);
    EXPECT_EQ(PinViews(d), (std::vector<PinView>{{kIn, kSink, "Audio", 3},
                                                 {kOut, kBridge, "none", 1},
                                                 {kIn, kBridge, "Microphone", 1},
                                                 {kOut, kSink, "Audio", 3}}));
}

TEST_F(GraphTest, TerminalTypesAndTheirNodeTypes) {
    // Three kinds of type have no node type: streaming, the undefined input type 0x0200, and
    // 0x0714, one past the 0x0713 that is found below.
    EXPECT_EQ(device->GetTerminalNodeType(kStreaming), nullptr);
    EXPECT_EQ(device->GetTerminalNodeType(0x0200), nullptr);
    EXPECT_EQ(device->GetTerminalNodeType(0x0714), nullptr);
    const GUID* microphone = device->GetTerminalNodeType(kMicrophone);
    ASSERT_NE(microphone, nullptr);
    EXPECT_EQ(microphone->Data1, 0xDFF21BE1u);
    EXPECT_EQ(*device->GetTerminalNodeType(0x0713), KSNODETYPE_SYNTHESIZER);
    EXPECT_STREQ(GetNodeTypeName(device->GetTerminalNodeType(0x0605)), "SpdifInterface");
    // A GUID without a name gives the text "Unknown" and not a null pointer, so the result can be
    // used as a string directly.
    EXPECT_STREQ(GetNodeTypeName(&KSDATAFORMAT_TYPE_AUDIO), "Unknown");
}

TEST_F(GraphTest, NoTerminalsGiveAnEmptyDescriptor) {
    device->Add(GraphDevice::FeatureUnit(2, 1, 0x0003));
    // A graph without pins is not an error. The feature unit has mute and volume, but without
    // terminals it gets no nodes either, and the descriptor stays all zero.
    ASSERT_EQ(device->BuildFilterDescriptor(&d), STATUS_SUCCESS);
    PCFILTER_DESCRIPTOR empty = {};
    EXPECT_EQ(std::memcmp(&d, &empty, sizeof d), 0);
}

TEST_F(GraphTest, ACaptureOnlyDeviceHasTheAdcAsNodeZeroAndNoDac) {
    device->Add(GraphDevice::InputTerminal(4, kMicrophone));
    device->Add(GraphDevice::FeatureUnit(5, 4, 0x0002));
    device->Add(GraphDevice::OutputTerminal(6, kStreaming, 5));
    device->AddStreaming(TRUE);
    ASSERT_EQ(device->BuildFilterDescriptor(&d), STATUS_SUCCESS);
    // Without a render path the ADC moves up to node 0 and the unit's volume is node 1, so a
    // converter's number depends on the directions the device has.
    EXPECT_EQ(NodeTypes(d), (std::vector<std::string>{"ADC", "Volume"}));
    EXPECT_EQ(Connections(d), (std::vector<std::string>{"P0>N0", "N0>N1", "N1>P1"}));
}

TEST_F(GraphTest, SeveralPhysicalInputsShareOneAdcWithoutBreakingTheChain) {
    // The pins are numbered in this order: the line input is P0, the microphone P1 and the
    // streaming output P2.
    device->Add(GraphDevice::InputTerminal(4, kLine));
    device->Add(GraphDevice::InputTerminal(7, kMicrophone));
    device->Add(GraphDevice::OutputTerminal(6, kStreaming, 4));
    device->AddStreaming(TRUE);
    // Both inputs join the capture chain, although the output terminal names just the line input
    // as its source.
    ASSERT_EQ(device->BuildFilterDescriptor(&d), STATUS_SUCCESS);
    // The chain holds the inputs last made first; the ADC joins the first pin only.
    EXPECT_EQ(Ring(d, 2), (std::vector<std::string>{"P2", "P1", "P0", "N0"}));
    // A chain with two inputs gives a connection from pin to pin, P1>P0, before the single ADC.
    EXPECT_EQ(Connections(d), (std::vector<std::string>{"P1>P0", "P0>N0", "N0>P2"}));
    // Walking back gives the same ring the other way round.
    const LIST_ENTRY& start = Pins(d)[2].Chain.Link;
    // Four steps back through four entries must end at the start; a wrong Blink would not show in
    // Ring, which follows Flink.
    EXPECT_EQ(start.Blink->Blink->Blink->Blink, &start);
}

TEST_F(GraphTest, AStreamingPinWithoutRangesFailsAndFreesEverything) {
    device->Add(GraphDevice::InputTerminal(1, kStreaming));
    device->Add(GraphDevice::OutputTerminal(3, kSpeaker, 1));
    device->Add(GraphDevice::InputTerminal(4, kLine));
    device->Add(GraphDevice::OutputTerminal(6, kStreaming, 4));
    device->AddStreaming(FALSE);  // no capture interface for OT 6
    // The render pins have what they need, so the failure comes from the capture stream. One pin
    // without ranges makes the whole build fail, and the parts already made are released.
    EXPECT_EQ(device->BuildFilterDescriptor(&d), STATUS_UNSUCCESSFUL);
    PCFILTER_DESCRIPTOR empty = {};
    EXPECT_EQ(std::memcmp(&d, &empty, sizeof d), 0);
    // The format list belongs to the interface record and not to the descriptor, so the three
    // playback rows outlast the failed build.
    EXPECT_EQ(device->GetPlaybackInterface()->Formats.Count, 3u);  // the lists stay
}

TEST_F(GraphTest, FreeingTakesEachPinsCopyAndLeavesTheBridgeRange) {
    device->Add(GraphDevice::InputTerminal(1, kStreaming));
    device->Add(GraphDevice::OutputTerminal(3, kSpeaker, 1));
    device->AddStreaming(FALSE);
    ASSERT_EQ(device->BuildFilterDescriptor(&d), STATUS_SUCCESS);
    // The streaming pin's copy of its ranges is the one allocation with this tag; the bridge pin
    // points to the shared range and allocates nothing.
    EXPECT_EQ(simkm::pool::OutstandingAllocations("datr"), 1u);
    // Taken before the freeing, which sets d.Pins to NULL. The array it points to is not part of
    // the descriptor, so it can still be read afterwards.
    const PKSDATARANGE* bridge = Pins(d)[1].Descriptor.KsPinDescriptor.DataRanges;
    device->FreeFilterDescriptor(&d);
    EXPECT_EQ(simkm::pool::OutstandingAllocations("datr"), 0u);
    EXPECT_EQ(bridge[0], &BridgeDataRange);
    EXPECT_EQ(d.PinCount, 0u);
    EXPECT_EQ(d.Pins, nullptr);
    EXPECT_EQ(d.Nodes, nullptr);
    EXPECT_EQ(d.Connections, nullptr);
}

// Every allocation of a build failed in turn: the build fails with nothing left to free.
TEST_F(GraphTest, EachAllocationFailureFreesTheWholeDescriptor) {
    device->Add(GraphDevice::InputTerminal(1, kStreaming));
    device->Add(GraphDevice::FeatureUnit(2, 1, 0x0003));
    device->Add(GraphDevice::OutputTerminal(3, kLine, 2));
    device->Add(GraphDevice::InputTerminal(4, kLine));
    device->Add(GraphDevice::OutputTerminal(6, kStreaming, 4));
    device->AddStreaming(FALSE);
    device->AddStreaming(TRUE);
    for (const char* tag : {"USBA", "datr"}) {
        size_t before = simkm::pool::TotalAllocations(tag);
        // A first build without faults measures how many allocations there are to fail. Both
        // directions and a feature unit are present, so the pins, nodes and connections of two
        // paths take part.
        ASSERT_EQ(device->BuildFilterDescriptor(&d), STATUS_SUCCESS);
        device->FreeFilterDescriptor(&d);
        const size_t made = simkm::pool::TotalAllocations(tag) - before;
        // What remains after the descriptor is freed, such as the entities and streaming records,
        // is the device's own and is not a leak of the build.
        const size_t base = simkm::pool::OutstandingAllocations(tag);
        for (unsigned n = 1; n <= made; n++) {
            SCOPED_TRACE(std::string(tag) + " " + std::to_string(n));
            simkm::pool::FailAllocation(tag, n);
            NTSTATUS status = device->BuildFilterDescriptor(&d);
            // The fault is lifted before anything else runs, so it cannot hit a later allocation.
            simkm::pool::ClearFaults();
            EXPECT_FALSE(NT_SUCCESS(status));
            PCFILTER_DESCRIPTOR empty = {};
            EXPECT_EQ(std::memcmp(&d, &empty, sizeof d), 0);
            // The failed build has already released its parts and cleared the descriptor. Freeing
            // it once more must find nothing to do, as callers and TearDown may do the same.
            device->FreeFilterDescriptor(&d);
            // At most and not equal: a failed build may also leave the device with less than the
            // successful one did.
            EXPECT_LE(simkm::pool::OutstandingAllocations(tag), base);
        }
    }
}

}  // namespace
