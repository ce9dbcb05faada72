// What the entities read from their own descriptors: names, sources, clock
// IDs, terminal controls and feature-unit control maps, on both Audio Class
// versions.
#include "audiofixture.h"

#include <cstring>
#include <string>

namespace audiotest {
namespace {

using qtr5sim::AudioClassLayout;

// Each test builds an AudioMachine on a virtual unit, runs Initialize so that the model takes in
// the unit's descriptors, and then asks the entities, looked up by ID, what they made of them.
// Entity lookups come after a successful Initialize, which is why its status is an ASSERT. The
// layout decides what an entity can know: the same questions are put to Audio Class 2.0 units and,
// through Layout10, to 1.0 units. Special control bits come from UnitConfig fields or from
// descriptor bytes edited in place.
UnitConfig Layout10(UnitConfig config = {}) {
    config.layout = AudioClassLayout::Uac10;
    return config;
}

// 0xFFFFFFFF is the answer for "no source". The terminal and the feature unit give their one
// source whatever the index, 0 or 1, while the selector answers by index: 40, then 39.
TEST(EntityTest, NamesAndSources) {
    AudioMachine machine;
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    struct {
        UCHAR id;
        const char* name;
        ULONG source0;
        ULONG source1;
    } expected[] = {
        {40, "ClockSource(40)", 0xFFFFFFFF, 0xFFFFFFFF},
        {41, "ClockSelector(41)", 40, 39},
        {1, "IT(1)", 0xFFFFFFFF, 0xFFFFFFFF},
        {2, "Feature(2)", 1, 1},
        {3, "OT(3)", 2, 2},
    };
    for (const auto& e : expected) {
        CAudioEntity* entity = machine.Device().FindEntity(e.id);
        ASSERT_NE(entity, nullptr) << int(e.id);
        char name[1024];
        ASSERT_EQ(entity->GetName(name, sizeof(name)), STATUS_SUCCESS);
        EXPECT_STREQ(name, e.name);
        EXPECT_EQ(entity->GetSourceID(0), e.source0) << e.name;
        EXPECT_EQ(entity->GetSourceID(1), e.source1) << e.name;
    }
    // The selector has four inputs, so 4 is the first index past the end; -1 checks the lower
    // bound of the signed index.
    EXPECT_EQ(machine.Selector()->GetSourceID(4), 0xFFFFFFFFu);
    EXPECT_EQ(machine.Selector()->GetSourceID(-1), 0xFFFFFFFFu);
}

TEST(EntityTest, NameCutShortOrWithoutRoom) {
    AudioMachine machine;
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    char name[10];
    // The filler leaves no zero byte in the buffer, so the string compare below passes only if
    // GetName writes the terminator itself. Ten bytes hold nine characters of "ClockSelector(41)"
    // and the zero.
    memset(name, 'x', sizeof(name));
    EXPECT_EQ(machine.Selector()->GetName(name, sizeof(name)), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(name, "ClockSele");
    EXPECT_EQ(machine.Selector()->GetName(name, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(machine.Selector()->GetName(name, 0x80000000), STATUS_INVALID_PARAMETER);
}

TEST(EntityTest, ProcessingUnitName) {
    AudioMachine machine(Layout10());
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    // A processing unit fails its Init, so it is only seen by building one by hand.
    UCHAR descriptor[13] = {13, 0x24, 7, 9, 1, 0, 1, 1, 1, 0, 0, 1, 0};
    // Init is called last on purpose: the name and the source are asked of a unit whose Init has
    // not run, so neither may depend on it.
    CProcessingUnit unit(&machine.Device(), descriptor);
    char name[32];
    ASSERT_EQ(unit.GetName(name, sizeof(name)), STATUS_SUCCESS);
    EXPECT_STREQ(name, "Processing(9)");
    EXPECT_EQ(unit.GetSourceID(0), 0xFFFFFFFFu);
    EXPECT_EQ(unit.Init(), STATUS_NOT_IMPLEMENTED);
}

TEST(EntityTest, TerminalClocksAndControlsByVersion) {
    for (bool uac20 : {true, false}) {
        SCOPED_TRACE(uac20);
        UnitConfig config;
        config.terminalConnectorControl = true;
        AudioMachine machine(uac20 ? config : Layout10(config));
        ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
        for (UCHAR id : {1, 3, 4, 6}) {
            CTerminal* terminal = machine.Terminal(id);
            ASSERT_NE(terminal, nullptr);
            // A 2.0 terminal names its clock entity, here selector 41. A 1.0 terminal has neither
            // a clock ID nor control bits, so it answers all ones and 0.
            EXPECT_EQ(terminal->GetClockSourceID(), uac20 ? 41u : 0xFFFFFFFFu);
            EXPECT_EQ(terminal->GetControls(), uac20 ? 0x0004 : 0);
            // Index 1 is bits 2-3: (0x0004 >> 2) & 3 is 1, a readable connector control. Index 0
            // is bits 0-1, which are 0.
            EXPECT_EQ(terminal->HasControl(1), uac20);
            EXPECT_FALSE(terminal->HasControl(0));
            if (!uac20) {
                EXPECT_EQ(terminal->IsConnected(), 0xFFFFFFFFu);
            }
        }
        EXPECT_EQ(machine.Terminal(1)->GetTerminalType(), 0x0101);
        EXPECT_EQ(machine.Terminal(3)->GetTerminalType(), 0x0603);
    }
}

// Terminal bmControls fields: 2 bits per control, 10 is no valid value.
TEST(EntityTest, TerminalControlFields) {
    UnitConfig config = drivertest::Edited({}, [](const qtr5sim::DescriptorSite& site, std::vector<UCHAR>& bytes) {
        if (site.interfaceNumber != 0 || site.type != 0x24) return;
        if (site.entityId == 1) {  // input terminal: bmControls at 14-15
            bytes[14] = 0x0B;      // copy protect 11, connector 10
            bytes[15] = 0x0C;      // underflow (index 5) 11
        }
        if (site.entityId == 3) {  // output terminal: bmControls at 9-10
            bytes[9] = 0x00;
            bytes[10] = 0x03;  // overflow (index 4) 11
        }
    });
    AudioMachine machine(config);
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    // The two bytes are one little-endian word and index n is bits 2n and 2n+1. The input terminal
    // has 0x0C0B: index 5 gives (0x0C0B >> 10) & 3 = 3, present, and index 1 gives 2, which counts
    // as absent.
    CTerminal* input = machine.Terminal(1);
    EXPECT_TRUE(input->HasControl(0));
    EXPECT_FALSE(input->HasControl(1));
    EXPECT_TRUE(input->HasControl(5));
    EXPECT_FALSE(input->HasControl(6));
    CTerminal* output = machine.Terminal(3);
    EXPECT_TRUE(output->HasControl(4));
    EXPECT_FALSE(output->HasControl(5));
    // The output terminal's connector field is 00, so there is no control to ask and the answer is
    // all ones.
    EXPECT_EQ(output->IsConnected(), 0xFFFFFFFFu);
}

// Feature-unit control maps: {entry, control, access, present}.
struct ControlMapCase {
    const char* name;
    UnitConfig config;
    // The master entry is counted too: 33 is entry 0 plus 32 channels, which makes 33 the first
    // entry number out of range.
    int entries;
    // The first field picks the entry, 0 for the master and 1 upward for channels. Access 1 asks
    // for reading and 2 for writing.
    std::vector<std::tuple<UCHAR, UCHAR, UCHAR, bool>> master;  // channel 0
    std::vector<std::pair<UCHAR, bool>> anyChannel;
};

// In 1.0 each control is a single bit: 0x0203 sets bits 0, 1 and 9, and bit 9 is found only if the
// second byte of the entry is read. One bit can't tell reading from writing, so both accesses
// succeed.
UnitConfig Uac10TwoByteControls() {
    UnitConfig config = Layout10();
    config.uac1ControlSize = 2;
    config.uac1MasterControls = 0x0203;  // bytes {0x03, 0x02}
    config.uac1ChannelControls = 0x0002;
    return config;
}

// In 2.0 each control has two bits. 0x0C puts 11 in the field of control 1, read and write, while
// the channels' 0x04 puts 01 there, read only. A 32-bit entry has fields 0 to 15, so control 16
// must be reported absent.
UnitConfig Uac20VolumeOnly() {
    UnitConfig config;
    config.featureMasterControls = 0x0000000C;
    config.featureChannelControls = 0x00000004;  // volume read-only
    return config;
}

UnitConfig Uac20ChannelMuteOnly() {
    UnitConfig config;
    config.featureMasterControls = 0;
    config.featureChannelControls = 0x00000003;
    return config;
}

const ControlMapCase kControlMaps[] = {
    {"Uac10TwoByteEntries",
     Uac10TwoByteControls(),
     33,
     {{0, 0, 1, true}, {0, 1, 1, true}, {0, 9, 1, true}, {0, 8, 1, false}, {0, 9, 2, true}},
     {{0, true}, {1, true}, {9, true}, {8, false}}},
    {"Uac20VolumeOnly",
     Uac20VolumeOnly(),
     33,
     {{0, 1, 1, true}, {0, 1, 2, true}, {0, 0, 1, false}, {1, 1, 2, false}, {1, 1, 1, true}, {33, 1, 1, false}},
     {{0, false}, {1, true}, {2, false}, {16, false}}},
    {"Uac20MuteOnChannelsOnly",
     Uac20ChannelMuteOnly(),
     33,
     {{0, 0, 1, false}, {1, 0, 1, true}, {1, 0, 2, true}},
     {{0, true}, {1, false}}},
};

class ControlMapTest : public ::testing::TestWithParam<ControlMapCase> {};

TEST_P(ControlMapTest, ChannelControlsFromTheEntries) {
    const ControlMapCase& c = GetParam();
    AudioMachine machine(c.config);
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    CFeatureUnit* unit = machine.FeatureUnit(2);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->GetChannelEntryCount(), c.entries);
    for (auto [channel, control, access, present] : c.master) {
        EXPECT_EQ(unit->HasChannelControl(channel, control, access), present)
            << "channel " << int(channel) << " control " << int(control) << " access " << int(access);
    }
    // HasControl looks across the entries: with mute on the channels only, control 0 is absent
    // from entry 0 and still present for the unit.
    for (auto [control, present] : c.anyChannel) EXPECT_EQ(unit->HasControl(control), present) << int(control);
}

INSTANTIATE_TEST_SUITE_P(Maps, ControlMapTest, ::testing::ValuesIn(kControlMaps),
                         [](const ::testing::TestParamInfo<ControlMapCase>& info) {
                             return std::string(info.param.name);
                         });

// At full speed the unit has two channels, so the count is 3 with the master, on both versions.
TEST(EntityTest, ChannelEntryCountAtFullSpeed) {
    for (bool uac20 : {true, false}) {
        AudioMachine machine(uac20 ? AtSpeed(Speed::Full) : Layout10(AtSpeed(Speed::Full)));
        ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(machine.FeatureUnit(5)->GetChannelEntryCount(), 3);
    }
}

}  // namespace
}  // namespace audiotest
