// Descriptor sets of the unit: well-formed for every speed, layout and
// interface class, carrying the fields the driver reads; the variants and the
// malformed sets break exactly what they name.
#include "sim/malformedsets.h"
#include "unittestkit.h"

#include <tuple>

namespace qtr5sim::testing {
namespace {

using Combination = std::tuple<Speed, AudioClassLayout, AudioInterfaceClass>;

// Runs the shared checks for every combination of speed, layout and interface class. The helpers
// state what a combination should yield, independently of the builder being tested.
class DescriptorSets : public ::testing::TestWithParam<Combination> {
protected:
    // Writes the tuple straight into the three fields. The order must match Combination; all other
    // fields keep their defaults.
    UnitConfig Config() const {
        UnitConfig config;
        std::tie(config.speed, config.layout, config.interfaceClass) = GetParam();
        return config;
    }
    bool Uac2() const { return std::get<1>(GetParam()) == AudioClassLayout::Uac20; }
    bool Super() const { return std::get<0>(GetParam()) == Speed::Super; }
    // The vendor setting changes the class code of the audio function to 0xFF; the MIDI function
    // keeps class 1 in either case.
    UCHAR AudioClass() const { return std::get<2>(GetParam()) == AudioInterfaceClass::Vendor ? 0xFF : 0x01; }
    // Full speed carries 2 channels and the other speeds 32, which also decides the size of the
    // feature units.
    UCHAR Channels() const { return std::get<0>(GetParam()) == Speed::Full ? 2 : 32; }
    // The bulk packet size for each speed: 1024 for SuperSpeed, 512 for high speed and 64 for full
    // speed.
    USHORT PacketSize() const {
        switch (std::get<0>(GetParam())) {
        case Speed::Super:
            return 1024;
        case Speed::High:
            return 512;
        default:
            return 64;
        }
    }
};

// Lengths chain to the end, and every class-specific header spans exactly its
// block: the AC headers up to the next interface, the MS header over the jacks
// up to the first endpoint.
void ExpectTotalsAddUp(const std::vector<UCHAR>& set) {
    // Nine bytes is the configuration header, so the reads of it below stay inside the set.
    ASSERT_GE(set.size(), 9u);
    EXPECT_EQ(ReadU16(set, 2), set.size());
    std::vector<DescriptorRef> list = ListDescriptors(set);
    for (const DescriptorRef& ref : list) {
        // A descriptor needs at least its length and type bytes. The check comes first because the
        // walk below trusts these lengths.
        ASSERT_GE(ref.length, 2) << "at " << ref.offset;
    }
    EXPECT_EQ(list.back().offset + list.back().length, set.size());
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        // A class header is recognised by position: a class-specific descriptor of subtype 1
        // directly behind an interface descriptor.
        if (list[i].type != USB_INTERFACE_DESCRIPTOR_TYPE || list[i + 1].type != kCsInterface ||
            list[i + 1].subtype != 1) {
            continue;
        }
        // Offset 6 is bInterfaceSubClass: 1 is audio control, 3 is MIDI streaming.
        UCHAR subclass = set[list[i].offset + 6];
        if (subclass != 1 && subclass != 3) {
            continue;  // streaming settings: subtype 1 is AS_GENERAL
        }
        const DescriptorRef& header = list[i + 1];
        // The 2.0 header has a category byte before its total, so the total sits at offset 6
        // instead of 5. The version field tells them apart, since the MIDI function's control
        // interface has a 1.0 header under either layout.
        bool uac2Header = subclass == 1 && ReadU16(set, header.offset + 3) == 0x0200;
        size_t end = header.offset + ReadU16(set, header.offset + (uac2Header ? 6 : 5));
        UCHAR stopType = subclass == 3 ? USB_ENDPOINT_DESCRIPTOR_TYPE : USB_INTERFACE_DESCRIPTOR_TYPE;
        // The search starts behind the header itself. If nothing follows, the block must reach the
        // end of the set.
        auto next = std::find_if(list.begin() + i + 2, list.end(),
                                 [&](const DescriptorRef& ref) { return ref.type == stopType; });
        EXPECT_EQ(end, next == list.end() ? set.size() : next->offset)
            << "header of interface " << int(set[list[i].offset + 2]);
    }
}

TEST_P(DescriptorSets, LengthsAndTotalsAddUp) {
    Qtr5Unit unit(Config());
    ExpectTotalsAddUp(unit.ConfigurationDescriptor());
}

// Bytes 2, 3 and 4 of an association are its first interface, interface count and class. Audio
// covers 0 to 2 and MIDI 3 to 4, which accounts for all five interfaces.
TEST_P(DescriptorSets, AssociationsCoverTheirFunctions) {
    ParsedConfiguration parsed = Parse(BuildConfiguration(Config()));
    ASSERT_EQ(parsed.associations.size(), 2u);
    const std::vector<UCHAR>& audio = parsed.associations[0];
    const std::vector<UCHAR>& midi = parsed.associations[1];
    EXPECT_EQ(audio[2], 0);
    EXPECT_EQ(audio[3], 3);
    EXPECT_EQ(audio[4], AudioClass());
    EXPECT_EQ(midi[2], 3);
    EXPECT_EQ(midi[3], 2);
    EXPECT_EQ(midi[4], 1);
    EXPECT_EQ(parsed.header[4], 5);  // bNumInterfaces

    USB_DEVICE_DESCRIPTOR device = BuildDeviceDescriptor(Config());
    // The triple EF/02/01 tells the host that the configuration uses interface associations.
    EXPECT_EQ(device.bDeviceClass, 0xEF);
    EXPECT_EQ(device.bDeviceSubClass, 0x02);
    EXPECT_EQ(device.bDeviceProtocol, 0x01);
}

TEST_P(DescriptorSets, DeviceDescriptorFollowsTheSpeed) {
    USB_DEVICE_DESCRIPTOR device = BuildDeviceDescriptor(Config());
    Speed speed = std::get<0>(GetParam());
    EXPECT_EQ(device.bLength, 18);
    EXPECT_EQ(device.bcdUSB, speed == Speed::Super ? 0x0320 : speed == Speed::High ? 0x0200 : 0x0110);
    // At SuperSpeed this field is an exponent, so 9 stands for 2^9 = 512 bytes; at the other
    // speeds it is the size itself.
    EXPECT_EQ(device.bMaxPacketSize0, speed == Speed::Super ? 9 : 64);
    EXPECT_EQ(device.idVendor, kUnitVendorId);  // the build's IDs
    EXPECT_EQ(device.idProduct, kUnitProductId);
    EXPECT_EQ(device.iManufacturer, 1);
    EXPECT_EQ(device.iProduct, 2);
    EXPECT_EQ(device.iSerialNumber, 3);
    EXPECT_EQ(device.bNumConfigurations, 1);
}

TEST_P(DescriptorSets, StreamingSettingsCarryFormatAndEndpoint) {
    ParsedConfiguration parsed = Parse(BuildConfiguration(Config()));
    struct Expected {
        UCHAR interfaceNumber;
        UCHAR endpoint;
        UCHAR terminalLink;
    };
    // Bytes per sample slot and valid bits, in the order of alternates 1 to 3; alternate n reads
    // formats[n - 1].
    const StreamAltFormat formats[] = {{2, 16}, {3, 24}, {4, 32}};
    // Playback is interface 1, linked to terminal 1 where host audio enters the unit; capture is
    // interface 2, linked to terminal 6 where it leaves.
    for (Expected expected : {Expected{1, 0x01, 1}, Expected{2, 0x81, 6}}) {
        SCOPED_TRACE(int(expected.interfaceNumber));
        std::optional<InterfaceBlock> idle = parsed.Find(expected.interfaceNumber, 0);
        ASSERT_TRUE(idle);
        // Alternate 0 has no endpoint and no format, so a host can select it to stop the stream.
        EXPECT_EQ(idle->interface[4], 0);
        EXPECT_TRUE(idle->descriptors.empty());
        EXPECT_FALSE(parsed.Find(expected.interfaceNumber, 4));
        for (UCHAR alternate = 1; alternate <= 3; ++alternate) {
            std::optional<InterfaceBlock> block = parsed.Find(expected.interfaceNumber, alternate);
            ASSERT_TRUE(block);
            EXPECT_EQ(block->interface[4], 1);
            EXPECT_EQ(block->interface[5], AudioClass());
            EXPECT_EQ(block->interface[6], 2);
            const std::vector<std::vector<UCHAR>>& d = block->descriptors;
            // SuperSpeed puts a companion descriptor behind the endpoint, which shifts the
            // class-specific endpoint from index 3 to 4. That is why it is taken from the back
            // below.
            ASSERT_EQ(d.size(), Super() ? 5u : 4u);
            const std::vector<UCHAR>& general = d[0];
            const std::vector<UCHAR>& type = d[1];
            const std::vector<UCHAR>& endpoint = d[2];
            const std::vector<UCHAR>& csEndpoint = d.back();
            const StreamAltFormat& format = formats[alternate - 1];
            EXPECT_EQ(general[1], 0x24);
            EXPECT_EQ(general[2], 1);
            EXPECT_EQ(general[3], expected.terminalLink);
            EXPECT_EQ(type[2], 2);
            if (Uac2()) {
                EXPECT_EQ(general.size(), 16u);
                EXPECT_EQ(general[5], 1);
                // The format bitmap has bit 0 set for PCM. In the 1.0 branch the same value is a
                // format tag, where 1 also means PCM.
                EXPECT_EQ(ReadLe(general, 6, 4), 1u);
                EXPECT_EQ(general[10], Channels());
                EXPECT_EQ(type.size(), 6u);
                EXPECT_EQ(type[4], format.subslotBytes);
                EXPECT_EQ(type[5], format.bitResolution);
                EXPECT_EQ(endpoint.size(), 7u);
                EXPECT_EQ(csEndpoint.size(), 8u);
            } else {
                EXPECT_EQ(general.size(), 7u);
                EXPECT_EQ(ReadLe(general, 5, 2), 1u);
                EXPECT_EQ(type[3], 1);
                EXPECT_EQ(type[4], Channels());
                EXPECT_EQ(type[5], format.subslotBytes);
                EXPECT_EQ(type[6], format.bitResolution);
                // The 1.0 layout has no clock entities, so the format descriptor itself lists the
                // rates: six entries of three bytes behind an 8-byte fixed part, 26 bytes in all.
                ASSERT_EQ(type[7], 6);
                ASSERT_EQ(type.size(), 8u + 3 * 6);
                EXPECT_EQ(ReadLe(type, 8, 3), 44100u);
                // The sixth rate starts 5 * 3 = 15 bytes into the list.
                EXPECT_EQ(ReadLe(type, 8 + 15, 3), 192000u);
                EXPECT_EQ(endpoint.size(), 9u);
                EXPECT_EQ(csEndpoint.size(), 7u);
                // Bit 0 declares the sampling frequency control, which a 1.0 host needs to see
                // before it sets the rate through the endpoint.
                EXPECT_EQ(csEndpoint[3] & 1, 1);
            }
            EXPECT_EQ(endpoint[1], USB_ENDPOINT_DESCRIPTOR_TYPE);
            EXPECT_EQ(endpoint[2], expected.endpoint);
            EXPECT_EQ(endpoint[3], USB_ENDPOINT_TYPE_BULK);
            EXPECT_EQ(ReadLe(endpoint, 4, 2), PacketSize());
            if (Super()) {
                EXPECT_EQ(d[3][1], USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE);
            }
            EXPECT_EQ(csEndpoint[1], 0x25);
            EXPECT_EQ(csEndpoint[2], 1);
        }
    }
}

// Checks the entity graph: terminal 1 feeds unit 2 and then terminal 3 for playback, terminal 4
// feeds unit 5 and then terminal 6 for capture. In the 2.0 layout the clocks are added to it.
TEST_P(DescriptorSets, AudioControlEntities) {
    ParsedConfiguration parsed = Parse(BuildConfiguration(Config()));
    std::optional<InterfaceBlock> control = parsed.Find(0, 0);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->interface[4], 0);
    EXPECT_EQ(control->interface[5], AudioClass());
    EXPECT_EQ(control->interface[6], 1);
    const std::vector<std::vector<UCHAR>>& d = control->descriptors;
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(ReadLe(d[0], 3, 2), Uac2() ? 0x0200u : 0x0100u);

    // Leaves out the header, whose byte 3 is part of the version and could be mistaken for an ID.
    std::vector<std::vector<UCHAR>> entities(d.begin() + 1, d.end());
    // The returned pointer refers into entities, so that vector must not change while it is in
    // use. A missing ID gives null.
    auto find = [&](UCHAR id) -> const std::vector<UCHAR>* {
        for (const std::vector<UCHAR>& entity : entities) {
            if (entity[3] == id) {
                return &entity;
            }
        }
        return nullptr;
    };
    if (!Uac2()) {
        EXPECT_EQ(d[0][7], 2);  // bInCollection
        EXPECT_EQ(d[0][8], 1);
        EXPECT_EQ(d[0][9], 2);
        ASSERT_EQ(entities.size(), 6u);
        EXPECT_EQ(find(1)->size(), 12u);
        EXPECT_EQ(find(3)->size(), 9u);
        EXPECT_EQ((*find(3))[7], 2);
        EXPECT_EQ((*find(2))[4], 1);  // bSourceID
        EXPECT_EQ((*find(2))[5], 1);  // bControlSize
        // Seven bytes plus one control byte for the master and one per channel: 40 bytes with 32
        // channels, 10 with two.
        EXPECT_EQ(find(2)->size(), 7u + (Channels() + 1u));
        // The 1.0 bitmap has one bit per control: 0x03 is mute and volume for the master, 0x02 is
        // volume alone for the first channel.
        EXPECT_EQ((*find(2))[6], 0x03);
        EXPECT_EQ((*find(2))[7], 0x02);
        return;
    }
    // Four clocks, the selector, two feature units and four terminals.
    ASSERT_EQ(entities.size(), 11u);
    const char* names[] = {"WORD CLOCK", "ADAT", "S/PDIF", "INTERNAL"};
    for (UCHAR id = 37; id <= 40; ++id) {
        const std::vector<UCHAR>* clock = find(id);
        ASSERT_TRUE(clock);
        EXPECT_EQ(clock->size(), 8u);
        EXPECT_EQ((*clock)[2], 10);
        // Two bits per control, with the rate in bits 0-1 and validity in bits 2-3. 0x07 declares
        // a writable rate on the internal clock, 0x05 a read-only one on the external clocks;
        // validity is read-only on both.
        EXPECT_EQ((*clock)[5], id == 40 ? 0x07 : 0x05);
        std::vector<UCHAR> name = BuildStringDescriptor(Config(), (*clock)[7]);
        std::string text;
        // Skips the two header bytes and keeps the low byte of each UTF-16 unit, which is enough
        // for these ASCII names.
        for (size_t i = 2; i < name.size(); i += 2) {
            text += static_cast<char>(name[i]);
        }
        EXPECT_EQ(text, names[id - 37]);
    }
    // The pins run from 40 down to 37, so pin 1 is the internal clock and pin 3 is clock 38. The
    // length is 7 plus the number of pins.
    EXPECT_EQ(*find(41), (std::vector<UCHAR>{0x0B, 0x24, 0x0B, 41, 4, 40, 39, 38, 37, 0x03, 0}));
    const std::vector<UCHAR>& playbackTerminal = *find(1);
    EXPECT_EQ(playbackTerminal.size(), 17u);
    EXPECT_EQ(ReadLe(playbackTerminal, 4, 2), 0x0101u);
    // An input terminal names its clock at offset 7. An output terminal has its source there and
    // its clock at offset 8, as the capture terminal below shows.
    EXPECT_EQ(playbackTerminal[7], 41);
    EXPECT_EQ(ReadLe(playbackTerminal, 14, 2), 0u);
    const std::vector<UCHAR>& captureTerminal = *find(6);
    EXPECT_EQ(captureTerminal.size(), 12u);
    EXPECT_EQ(ReadLe(captureTerminal, 4, 2), 0x0101u);
    EXPECT_EQ(captureTerminal[7], 5);
    EXPECT_EQ(captureTerminal[8], 41);
    EXPECT_EQ((*find(3))[7], 2);
    EXPECT_EQ((*find(4))[7], 41);
    for (UCHAR unit : {2, 5}) {
        const std::vector<UCHAR>& feature = *find(unit);
        // Six fixed bytes plus a four-byte bitmap for the master and each channel: 138 bytes with
        // 32 channels, 18 with two.
        EXPECT_EQ(feature.size(), 6u + 4 * (Channels() + 1u));
        EXPECT_EQ(feature[4], unit - 1);
        // 0x0F is mute and volume, both writable, for the master; the channels get 0x0C, volume
        // alone.
        EXPECT_EQ(ReadLe(feature, 5, 4), 0x0Fu);
        EXPECT_EQ(ReadLe(feature, 9, 4), 0x0Cu);
    }
}

TEST_P(DescriptorSets, MidiFunction) {
    UnitConfig config = Config();
    ParsedConfiguration parsed = Parse(BuildConfiguration(config));
    std::optional<InterfaceBlock> control = parsed.Find(3, 0);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->interface[5], 1);
    EXPECT_EQ(control->interface[6], 1);
    ASSERT_EQ(control->descriptors.size(), 1u);
    // This control interface has no entities. Its 9-byte header is the whole block and points at
    // streaming interface 4.
    EXPECT_EQ(control->descriptors[0], (std::vector<UCHAR>{0x09, 0x24, 0x01, 0x00, 0x01, 0x09, 0x00, 0x01, 0x04}));

    std::optional<InterfaceBlock> streaming = parsed.Find(4, 0);
    ASSERT_TRUE(streaming);
    EXPECT_EQ(streaming->interface, (std::vector<UCHAR>{9, 4, 4, 0, 2, 1, 3, 0, 0}));
    const std::vector<std::vector<UCHAR>>& d = streaming->descriptors;
    EXPECT_EQ(d[0][2], 1);
    EXPECT_EQ(ReadLe(d[0], 3, 2), 0x0100u);
    // The total counts the header and the eight jacks, 7 + 12 + 12 + 36 = 67, and leaves out the
    // endpoints.
    EXPECT_EQ(ReadLe(d[0], 5, 2), 7u + 2 * 6 + 2 * 6 + 4 * 9);
    // IN jacks: embedded 1, 2, external 3, 4; OUT jacks: embedded 5, 6 fed by 3, 4, external 7, 8 fed by 1, 2.
    EXPECT_EQ(d[1], (std::vector<UCHAR>{6, 0x24, 2, 1, 1, 0}));
    EXPECT_EQ(d[3], (std::vector<UCHAR>{6, 0x24, 2, 2, 3, 0}));
    EXPECT_EQ(d[5], (std::vector<UCHAR>{9, 0x24, 3, 1, 5, 1, 3, 1, 0}));
    EXPECT_EQ(d[8], (std::vector<UCHAR>{9, 0x24, 3, 2, 8, 1, 2, 1, 0}));
    // Index 0 is the header and 1 to 8 are the jacks, so the endpoints begin at 9.
    size_t at = 9;
    // Endpoint 0x02 delivers host data to the embedded IN jacks, and 0x82 collects from the
    // embedded OUT jacks. The list behind each endpoint must name jacks of that kind.
    for (auto [address, jacks] : {std::pair<UCHAR, std::vector<UCHAR>>{0x02, {1, 2}}, {0x82, {5, 6}}}) {
        ASSERT_LT(at, d.size());
        EXPECT_EQ(d[at][1], USB_ENDPOINT_DESCRIPTOR_TYPE);
        EXPECT_EQ(d[at][2], address);
        EXPECT_EQ(d[at][3], USB_ENDPOINT_TYPE_BULK);
        EXPECT_EQ(ReadLe(d[at], 4, 2), PacketSize());
        ++at;
        // The companion is present at SuperSpeed alone, so the index moves along instead of using
        // fixed positions.
        if (Super()) {
            EXPECT_EQ(d[at++][1], USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE);
        }
        std::vector<UCHAR> general{static_cast<UCHAR>(4 + jacks.size()), 0x25, 1, static_cast<UCHAR>(jacks.size())};
        general.insert(general.end(), jacks.begin(), jacks.end());
        EXPECT_EQ(d[at++], general);
    }
    // Nothing may follow the second endpoint's jack list.
    EXPECT_EQ(at, d.size());
}

// 3 speeds, 2 layouts and 2 classes make 12 runs of each test. The value lists must follow the
// order of Combination.
INSTANTIATE_TEST_SUITE_P(AllLayouts, DescriptorSets,
                         ::testing::Combine(::testing::Values(Speed::Super, Speed::High, Speed::Full),
                                            ::testing::Values(AudioClassLayout::Uac20, AudioClassLayout::Uac10),
                                            ::testing::Values(AudioInterfaceClass::Vendor,
                                                              AudioInterfaceClass::Audio)));

// The descriptor of one entity of the audio control interface.
std::vector<UCHAR> Entity(const std::vector<UCHAR>& set, UCHAR id) {
    ParsedConfiguration parsed = Parse(set);
    std::optional<InterfaceBlock> control = parsed.Find(0, 0);
    // Skips the header at index 0. Testing control in the loop condition makes a set without
    // interface 0 fall through to the empty result.
    for (size_t i = 1; control && i < control->descriptors.size(); ++i) {
        // The length test matters because malformed sets pass through here too, and a short
        // descriptor has no ID byte.
        if (control->descriptors[i].size() > 3 && control->descriptors[i][3] == id) {
            return control->descriptors[i];
        }
    }
    // Empty means not found, so a caller that indexes the result relies on the entity being
    // present.
    return {};
}

TEST(DescriptorVariants, Clocking) {
    UnitConfig onePin;
    onePin.selectorInputs = {40};
    // One pin shrinks the selector to 7 + 1 = 8 bytes.
    EXPECT_EQ(Entity(BuildConfiguration(onePin), 41), (std::vector<UCHAR>{8, 0x24, 0x0B, 41, 1, 40, 0x03, 0}));

    UnitConfig direct;
    direct.clockTopology = ClockTopology::Direct;
    std::vector<UCHAR> set = BuildConfiguration(direct);
    // Without a selector, both terminals must name the clock itself, or they would point at an
    // entity that is not there.
    EXPECT_TRUE(Entity(set, 41).empty());
    EXPECT_EQ(Entity(set, 1)[7], 40);
    EXPECT_EQ(Entity(set, 6)[8], 40);

    UnitConfig noValidity;
    for (ClockSourceConfig& clock : noValidity.clockSources) {
        clock.validityControl = false;
    }
    set = BuildConfiguration(noValidity);
    // Dropping the validity bits turns 0x07 into 0x03 and 0x05 into 0x01; the rate bits stay.
    EXPECT_EQ(Entity(set, 40)[5], 0x03);
    EXPECT_EQ(Entity(set, 37)[5], 0x01);
}

TEST(DescriptorVariants, TerminalAndFeatureControls) {
    UnitConfig config;
    // Full speed gives two channels, so the feature unit has three bitmaps and 6 + 4 * 3 = 18
    // bytes.
    config.speed = Speed::Full;
    config.terminalConnectorControl = true;
    config.featureMasterControls = 0x0000000C;
    config.featureChannelControls = 0;
    std::vector<UCHAR> set = BuildConfiguration(config);
    // 0x0004 declares the connector control read-only. It sits at offset 14 in the input terminal
    // and 9 in the output terminal.
    EXPECT_EQ(ReadLe(Entity(set, 1), 14, 2), 0x0004u);
    EXPECT_EQ(ReadLe(Entity(set, 6), 9, 2), 0x0004u);
    std::vector<UCHAR> feature = Entity(set, 2);
    EXPECT_EQ(feature.size(), 6u + 4 * 3);
    EXPECT_EQ(ReadLe(feature, 5, 4), 0x0Cu);
    EXPECT_EQ(ReadLe(feature, 9, 4), 0u);

    UnitConfig uac1;
    uac1.layout = AudioClassLayout::Uac10;
    uac1.speed = Speed::Full;
    uac1.uac1ControlSize = 2;
    uac1.uac1MasterControls = 0x0203;
    feature = Entity(BuildConfiguration(uac1), 2);
    // Two control bytes each for the master and two channels give 7 + 2 * 3 = 13.
    EXPECT_EQ(feature.size(), 7u + 2 * 3);
    EXPECT_EQ(feature[5], 2);
    EXPECT_EQ(feature[6], 0x03);
    EXPECT_EQ(feature[7], 0x02);
}

TEST(DescriptorVariants, ExtraEntitiesStayInsideTheHeaderTotal) {
    UnitConfig config;
    config.layout = AudioClassLayout::Uac10;
    // Raw descriptors need correct length bytes, here 13 and 6, and IDs the unit does not use
    // itself: 7 and 8 at offset 3.
    config.extraAcDescriptors = {{13, 0x24, 7, 7, 0, 1, 1, 2, 0, 0, 0, 0, 0}, {6, 0x24, 9, 8, 0, 0}};
    std::vector<UCHAR> set = BuildConfiguration(config);
    ExpectTotalsAddUp(set);
    EXPECT_EQ(Entity(set, 7), config.extraAcDescriptors[0]);
    EXPECT_EQ(Entity(set, 8), config.extraAcDescriptors[1]);
}

TEST(DescriptorVariants, WithoutAssociationsOrMidi) {
    UnitConfig whole;
    whole.interfaceAssociations = false;
    ParsedConfiguration parsed = Parse(BuildConfiguration(whole));
    EXPECT_TRUE(parsed.associations.empty());
    EXPECT_TRUE(parsed.Find(4, 0));
    // Without associations the device class must fall back to 0, which leaves the class to the
    // interfaces.
    EXPECT_EQ(BuildDeviceDescriptor(whole).bDeviceClass, 0);

    UnitConfig audioOnly;
    audioOnly.midiFunction = false;
    parsed = Parse(BuildConfiguration(audioOnly));
    // The three audio interfaces remain, and the association for MIDI goes with its interfaces.
    EXPECT_EQ(parsed.header[4], 3);
    EXPECT_EQ(parsed.associations.size(), 1u);
    EXPECT_FALSE(parsed.Find(3, 0));
}

// Interfaces numbered from 2: the associations, the streaming interfaces and
// the headers' interface lists move with them.
TEST(DescriptorVariants, InterfacesNumberedFromTheFirstInterface) {
    UnitConfig config;
    config.firstInterface = 2;
    config.layout = AudioClassLayout::Uac10;
    std::vector<UCHAR> set = BuildConfiguration(config);
    ExpectTotalsAddUp(set);
    ParsedConfiguration parsed = Parse(set);
    ASSERT_EQ(parsed.associations.size(), 2u);
    EXPECT_EQ(parsed.associations[0][2], 2);
    EXPECT_EQ(parsed.associations[1][2], 5);
    std::vector<UCHAR> numbers;
    for (const InterfaceBlock& block : parsed.interfaces) {
        // Streaming interfaces appear once per alternate, so counting alternate 0 lists each
        // number once.
        if (block.Alternate() == 0) numbers.push_back(block.Number());
    }
    EXPECT_EQ(numbers, (std::vector<UCHAR>{2, 3, 4, 5, 6}));
    std::optional<InterfaceBlock> control = parsed.Find(2, 0);
    ASSERT_TRUE(control);
    const std::vector<UCHAR>& header = control->descriptors[0];
    ASSERT_EQ(header.size(), 10u);
    EXPECT_EQ(header[7], 2);  // bInCollection, then baInterfaceNr
    EXPECT_EQ(header[8], 3);
    EXPECT_EQ(header[9], 4);
    std::optional<InterfaceBlock> midiControl = parsed.Find(5, 0);
    ASSERT_TRUE(midiControl);
    ASSERT_EQ(midiControl->descriptors[0].size(), 9u);
    // The MIDI control header must name the moved streaming interface, 6, instead of the usual 4.
    EXPECT_EQ(midiControl->descriptors[0][8], 6);
}

struct JackCount {
    UCHAR embeddedIn;
    UCHAR embeddedOut;
};

TEST(DescriptorVariants, MidiJacksAndHeader) {
    // Uneven counts catch IN and OUT being swapped, and the larger ones make the endpoint jack
    // lists long.
    for (JackCount count : {JackCount{2, 1}, JackCount{17, 2}, JackCount{16, 16}}) {
        UnitConfig config;
        config.speed = Speed::High;
        config.midiInJacks = count.embeddedIn;
        config.midiOutJacks = count.embeddedOut;
        std::optional<InterfaceBlock> streaming = Parse(BuildConfiguration(config)).Find(4, 0);
        ASSERT_TRUE(streaming);
        // Indexed by descriptor subtype, so slot 2 counts IN jacks and slot 3 OUT jacks.
        unsigned embedded[4] = {};
        std::vector<UCHAR> outList;
        std::vector<UCHAR> embeddedOutIds;
        for (const std::vector<UCHAR>& d : streaming->descriptors) {
            // Byte 3 is the jack type, where 1 is embedded. External jacks are skipped because
            // endpoints list embedded ones.
            if (d[1] == 0x24 && (d[2] == 2 || d[2] == 3) && d[3] == 1) {
                ++embedded[d[2]];
                if (d[2] == 3) {
                    embeddedOutIds.push_back(d[4]);
                }
            }
            if (d[1] == 0x25) {
                outList.assign(d.begin() + 4, d.end());  // the last one: the IN endpoint's list
            }
        }
        EXPECT_EQ(embedded[2], count.embeddedIn);
        EXPECT_EQ(embedded[3], count.embeddedOut);
        // Compares the order as well as the IDs.
        EXPECT_EQ(outList, embeddedOutIds);
    }

    UnitConfig config;
    config.bcdMsc = 0x0200;
    config.extraMsDescriptors = {{5, 0x24, 0x04, 9, 0}};  // an element
    config.midiMaxPacketSize = 64;
    std::optional<InterfaceBlock> streaming = Parse(BuildConfiguration(config)).Find(4, 0);
    ASSERT_TRUE(streaming);
    const std::vector<UCHAR>& header = streaming->descriptors[0];
    EXPECT_EQ(ReadLe(header, 3, 2), 0x0200u);
    // The 5-byte element counts towards the header total: 7 + 24 + 36 + 5 = 72.
    EXPECT_EQ(ReadLe(header, 5, 2), 7u + 24 + 36 + 5);
    // The extra descriptor comes after the eight jacks, which puts the first endpoint at index 10.
    EXPECT_EQ(streaming->descriptors[9][2], 4);
    EXPECT_EQ(ReadLe(streaming->descriptors[10], 4, 2), 64u);
}

struct StringCase {
    const char* name;
    void (*tweak)(UnitConfig&);
    UCHAR index;
    USHORT length;
    std::vector<UCHAR> expected;  // empty: the request stalls
};

TEST(StringDescriptors, AnsweredUpToTheAskedLength) {
    auto none = [](UnitConfig&) {};
    // An answer cut to the asked length keeps the full length in its first byte: six bytes of the
    // serial still start with 22, or 2 + 10 * 2. An empty language list is a bare two-byte header,
    // unlike a missing string, which stalls.
    const StringCase cases[] = {
        {"langids", none, 0, 255, {4, 3, 0x09, 0x04}},
        {"langid header", none, 0, 2, {4, 3}},
        {"two langids",
         [](UnitConfig& c) {
             c.langIds = {0x0409, 0x0407};
         },
         0,
         255,
         {6, 3, 0x09, 0x04, 0x07, 0x04}},
        {"empty langid list", [](UnitConfig& c) { c.langIds.clear(); }, 0, 255, {2, 3}},
        {"no langid string", [](UnitConfig& c) { c.langIdString = false; }, 0, 255, {}},
        {"manufacturer", none, 1, 255, {10, 3, 'V', 0, 'O', 0, 'R', 0, 'A', 0}},
        {"serial cut", none, 3, 6, {22, 3, 'V', 0, 'Q', 0}},
        {"other serial", [](UnitConfig& c) { c.serial = UnitSerial(2); }, 3, 514, {22,  3, 'V', 0, 'Q', 0, '5', 0,
                                                                                   '-', 0, '0', 0, '0', 0, '0', 0,
                                                                                   '1', 0, '0', 0, '2', 0}},
        {"no such string", none, 9, 255, {}},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.name);
        UnitConfig config;
        c.tweak(config);
        Qtr5Unit unit(config);
        // wValue holds the string descriptor type 3 in its high byte and the index in its low
        // byte; wIndex carries the language ID.
        Answer answer = Get(unit, Packet(0x80, 0x06, static_cast<USHORT>(0x0300 | c.index), 0x0409, c.length));
        if (c.expected.empty()) {
            EXPECT_TRUE(answer.Stalled());
        } else {
            EXPECT_EQ(answer.data, c.expected);
        }
    }
}

TEST(StringDescriptors, LongSerialIsCutTo126Characters) {
    UnitConfig config;
    config.serial = std::string(200, 'S');
    std::vector<UCHAR> string = BuildStringDescriptor(config, 3);
    // 126 characters take 2 + 126 * 2 = 254 bytes. One more would need 256, which the one-byte
    // length cannot hold.
    EXPECT_EQ(string.size(), 254u);
    EXPECT_EQ(string[0], 254);
}

TEST(MalformedSets, EachBreaksWhatItNames) {
    UnitConfig base;
    // High speed keeps SuperSpeed companion descriptors out of the sets.
    base.speed = Speed::High;
    auto set = [&](Malformation m) { return MalformedConfiguration(base, m); };

    // 7 is less than the 9 bytes of the configuration header that holds the field.
    EXPECT_EQ(ReadU16(set(Malformation::TotalLengthBelowHeader), 2), 7);

    std::vector<UCHAR> zero = set(Malformation::ZeroLengthDescriptor);
    std::vector<DescriptorRef> list = ListDescriptors(zero);
    EXPECT_EQ(list.back().length, 0);
    EXPECT_EQ(list.back().type, 0x24);
    // The total still matches the bytes present, so a parser that checks the total alone would go
    // on to the zero length and could loop there.
    EXPECT_EQ(ReadU16(zero, 2), zero.size());

    std::vector<UCHAR> pastEnd = set(Malformation::DescriptorPastEnd);
    list = ListDescriptors(pastEnd);
    // The last descriptor claims more bytes than the set has left.
    EXPECT_GT(list.back().offset + list.back().length, pastEnd.size());

    // The selector claims 12 pins, but its 11 bytes have room for four.
    EXPECT_EQ(Entity(set(Malformation::SelectorPinsPastLength), 41)[4], 12);
    EXPECT_EQ(Entity(set(Malformation::SelectorPinsPastLength), 41).size(), 11u);
    // The first pin names the selector itself, so following clock sources without a limit would
    // not end.
    EXPECT_EQ(Entity(set(Malformation::SelectorCycle), 41)[5], 41);
    // The terminal's clock field names feature unit 2, an entity that exists but is no clock.
    EXPECT_EQ(Entity(set(Malformation::ClockNamesFeatureUnit), 1)[7], 2);

    std::optional<InterfaceBlock> capture = Parse(set(Malformation::TerminalLinkNamesClock)).Find(2, 1);
    ASSERT_TRUE(capture);
    // Byte 3 is the terminal link; here it names clock 40, so looking the ID up is not enough
    // without checking its type.
    EXPECT_EQ(capture->descriptors[0][3], 40);

    std::vector<UCHAR> shortUnit = set(Malformation::FeatureUnitBelowFixedPart);
    // Five bytes end before the six bytes that a unit has besides its bitmaps.
    EXPECT_EQ(Entity(shortUnit, 2).size(), 5u);
    // The header totals still add up, so the short unit is reached by walking the block and not
    // rejected earlier.
    ExpectTotalsAddUp(shortUnit);

    std::vector<UCHAR> uac1 = set(Malformation::Uac1ControlSizeZero);
    // A control size of 0 leaves seven bytes and no bitmap, and a parser that divides by the size
    // would divide by zero.
    EXPECT_EQ(Entity(uac1, 2), (std::vector<UCHAR>{7, 0x24, 6, 2, 1, 0, 0}));

    std::vector<UCHAR> midiLast = set(Malformation::MidiEndpointLastWithoutCs);
    list = ListDescriptors(midiLast);
    EXPECT_EQ(list.back().type, USB_ENDPOINT_DESCRIPTOR_TYPE);
    // The set ends on the MIDI IN endpoint, so reading on for its jack list would leave the
    // buffer.
    EXPECT_EQ(midiLast[list.back().offset + 2], 0x82);

    ParsedConfiguration alt1 = Parse(set(Malformation::MidiEndpointsInAlt1));
    ASSERT_TRUE(alt1.Find(4, 0));
    ASSERT_TRUE(alt1.Find(4, 1));
    // Alternate 0 has no endpoints, so a host that looks there alone finds no MIDI endpoints;
    // alternate 1 starts with endpoint 0x02.
    EXPECT_EQ(alt1.Find(4, 0)->interface[4], 0);
    EXPECT_EQ(alt1.Find(4, 1)->descriptors[0][2], 0x02);

    std::optional<InterfaceBlock> zeroPacket = Parse(set(Malformation::MidiMaxPacketZero)).Find(4, 0);
    ASSERT_TRUE(zeroPacket);
    for (const std::vector<UCHAR>& d : zeroPacket->descriptors) {
        if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            // Covers both MIDI endpoints, since a transfer size derived from either would come out
            // as 0.
            EXPECT_EQ(ReadLe(d, 4, 2), 0u);
        }
    }
}

TEST(MalformedSets, UnitAnswersTheRawSet) {
    UnitConfig config = MalformedUnit(UnitConfig{}, Malformation::TotalLengthBelowHeader);
    Qtr5Unit unit(config);
    // Asks for more than the set holds, so the answer's length comes from the bytes stored and not
    // from the total of 7 they claim.
    Answer answer = Get(unit, Packet(0x80, 0x06, 0x0200, 0, 0xFFFF));
    EXPECT_EQ(answer.data, *config.rawConfiguration);
}

TEST(MalformedSets, SecondConfigurationReadChangesTheTotal) {
    UnitConfig config;
    Qtr5Unit unit(config);
    // The fault has to let the first configuration read through and alter the second, matching a
    // host that reads the 9-byte header for the size and then the whole set.
    unit.AddControlFault(ChangingTotalLength(config, 100));
    Answer first = Get(unit, Packet(0x80, 0x06, 0x0200, 0, 9));
    Answer second = Get(unit, Packet(0x80, 0x06, 0x0200, 0, 0xFFFF));
    EXPECT_EQ(ReadU16(first.data, 2), unit.ConfigurationDescriptor().size());
    EXPECT_EQ(ReadU16(second.data, 2), 100);
    // The total field alone changes to 100; the unit still returns all its bytes, so the field
    // disagrees both with the first read and with the data received.
    EXPECT_EQ(second.data.size(), unit.ConfigurationDescriptor().size());
}

}  // namespace
}  // namespace qtr5sim::testing
