// The Audio Class model built from the unit's descriptors: the entity graph,
// the streaming records and their alternate settings, the configuration
// selection, and the start failures of unsupported and malformed sets.
#include "audiofixture.h"

#include <algorithm>
#include <string>
#include <utility>

namespace audiotest {
namespace {

using qtr5sim::AudioClassLayout;
using qtr5sim::AudioInterfaceClass;
using qtr5sim::ClockTopology;
using qtr5sim::DescriptorSite;
using qtr5sim::Malformation;

using EntityList = std::vector<std::pair<UCHAR, UCHAR>>;  // {subtype, ID} in list order

// Walks the singly linked entity list from its head through GetNext. The order is kept, so a
// comparison with an expected list also checks the order in which the entities were linked, not
// just which ones exist.
EntityList EntitiesOf(CUsbAudioDevice& device) {
    EntityList list;
    for (CAudioEntity* e = device.GetEntities(); e != nullptr; e = e->GetNext()) list.push_back({e->GetSubtype(), e->GetID()});
    return list;
}

// The two signal paths, written as {subtype, ID}: input terminal 1, feature unit 2 and output
// terminal 3, then 4, 5 and 6 in the same roles. Terminals 1 and 6 are the ones the streaming
// interfaces link to. The Audio Class 1.0 cases expect the same list, since these three subtypes
// have the same numbers there.
const EntityList kUac20Paths = {{2, 1}, {6, 2}, {3, 3}, {2, 4}, {6, 5}, {3, 6}};

// Takes the first list by value, so a braced list can be passed straight from the table and be
// extended without touching a shared one.
EntityList Concat(EntityList a, const EntityList& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct GraphCase {
    const char* name;
    // Describes the simulated unit; the members below it are what the driver's model must report
    // for that unit.
    UnitConfig config;
    BOOLEAN audioClass20;
    EntityList entities;
    int terminalClock;  // ID of the streaming terminals' clock, -1 for none
};

UnitConfig Uac10(Speed speed) {
    UnitConfig config = AtSpeed(speed);
    config.layout = AudioClassLayout::Uac10;
    return config;
}

// The streaming terminals name a clock source themselves and the set has no clock selector: the
// graph case expects no entity 41 and finds clock 40 at the terminals.
UnitConfig DirectClock(Speed speed) {
    UnitConfig config = AtSpeed(speed);
    config.clockTopology = ClockTopology::Direct;
    return config;
}

// Both fields have to change together. Another vendor's ID with vendor-class interfaces, or the
// default vendor ID with audio-class interfaces, is refused in kRefused below.
UnitConfig StandardClass() {
    UnitConfig config;
    config.vendorId = qtr5sim::kOtherVendorId;
    config.interfaceClass = AudioInterfaceClass::Audio;
    return config;
}

UnitConfig Uac10WalkEndsAtExtensionUnit() {
    // Each extra descriptor is given as raw bytes: length, 0x24 for a class-specific interface
    // descriptor, subtype, entity ID. If the walk went on past ID 20, feature unit 21 would show
    // up as {6, 21} in the entity list; the case expects the plain list and a successful start.
    UnitConfig config = Uac10(Speed::High);
    // An extension unit (subtype 9 on Audio Class 1.0 ends the walk), then a
    // feature unit that is never read.
    config.extraAcDescriptors = {{8, 0x24, 9, 20, 0, 0, 0, 0}, {9, 0x24, 6, 21, 1, 1, 0x03, 0x03, 0}};
    return config;
}

const GraphCase kGraphs[] = {
    {"Uac20SelectorSuperSpeed", AtSpeed(Speed::Super), TRUE,
     Concat({{10, 37}, {10, 38}, {10, 39}, {10, 40}, {11, 41}}, kUac20Paths), 41},
    {"Uac20SelectorHighSpeed", AtSpeed(Speed::High), TRUE,
     Concat({{10, 37}, {10, 38}, {10, 39}, {10, 40}, {11, 41}}, kUac20Paths), 41},
    {"Uac20SelectorFullSpeed", AtSpeed(Speed::Full), TRUE,
     Concat({{10, 37}, {10, 38}, {10, 39}, {10, 40}, {11, 41}}, kUac20Paths), 41},
    {"Uac20DirectClock", DirectClock(Speed::High), TRUE, Concat({{10, 37}, {10, 38}, {10, 39}, {10, 40}}, kUac20Paths),
     40},
    {"AudioClassInterfacesOfAnotherVendor", StandardClass(), TRUE,
     Concat({{10, 37}, {10, 38}, {10, 39}, {10, 40}, {11, 41}}, kUac20Paths), 41},
    {"Uac10", Uac10(Speed::Full), FALSE, kUac20Paths, -1},
    {"Uac10WalkEndsAtExtensionUnit", Uac10WalkEndsAtExtensionUnit(), FALSE, kUac20Paths, -1},
};

class EntityGraphTest : public ::testing::TestWithParam<GraphCase> {};

// Looks at the model after Initialize alone, before a configuration is selected. The records are
// therefore filled from the descriptors, while the current setting is still 0 and no pipe is
// known.
TEST_P(EntityGraphTest, EntitiesStreamingRecordsAndTerminals) {
    const GraphCase& c = GetParam();
    AudioMachine machine(c.config);
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    CUsbAudioDevice& device = machine.Device();
    EXPECT_EQ(machine.isMidiFunction, 0u);
    EXPECT_EQ(device.IsAudioClass20(), c.audioClass20);
    EXPECT_EQ(EntitiesOf(device), c.entities);

    // These are ASSERTs because the code below dereferences both records.
    ASSERT_EQ(device.GetStreamingInterfaceCount(), 2u);
    StreamingInterfaceRecord* playback = device.GetPlaybackInterface();
    StreamingInterfaceRecord* capture = device.GetCaptureInterface();
    ASSERT_TRUE(playback && capture);
    // The playback and capture getters return members of the one streaming list and not copies:
    // playback is its head and capture follows it.
    EXPECT_EQ(device.GetStreamingInterfaces(), playback);
    EXPECT_EQ(playback->Next, capture);

    // Ties the facts of one direction together: interface 1 plays through OUT endpoint 0x01 from
    // terminal 1, interface 2 records through IN endpoint 0x81 to terminal 6. Bit 7 of the
    // endpoint address gives the direction.
    struct Expected {
        StreamingInterfaceRecord* record;
        UCHAR number;
        BOOLEAN input;
        UCHAR endpoint;
        UCHAR terminal;
    } expected[] = {{playback, 1, FALSE, 0x01, 1}, {capture, 2, TRUE, 0x81, 6}};
    for (const Expected& e : expected) {
        SCOPED_TRACE(int(e.number));
        EXPECT_EQ(e.record->InterfaceNumber, e.number);
        EXPECT_EQ(e.record->IsInput, e.input);
        // Setting 0 plus one setting for each of the three formats in the default configuration.
        EXPECT_EQ(e.record->AlternateSettingCount, 4u);
        EXPECT_EQ(e.record->CurrentAlternateSetting, 0u);
        EXPECT_EQ(e.record->DataPipe, nullptr);
        ASSERT_NE(e.record->Terminal, nullptr);
        EXPECT_EQ(e.record->Terminal->GetID(), e.terminal);
        // On Audio Class 1.0 a terminal has no clock, and callers have to expect null here.
        if (c.terminalClock < 0) {
            EXPECT_EQ(e.record->Terminal->GetClock(), nullptr);
        } else {
            ASSERT_NE(e.record->Terminal->GetClock(), nullptr);
            EXPECT_EQ(e.record->Terminal->GetClock()->GetID(), c.terminalClock);
        }
        // Setting 0 is the idle setting that takes no bandwidth. It has an interface descriptor
        // but neither a data endpoint nor a class-specific general descriptor, so code that uses
        // the array has to test these pointers.
        const AlternateSettingInfo& zero = e.record->AlternateSettings[0];
        ASSERT_NE(zero.Interface, nullptr);
        EXPECT_EQ(zero.Interface->bAlternateSetting, 0);
        EXPECT_EQ(zero.DataEndpoint, nullptr);
        EXPECT_EQ(zero.General, nullptr);
        for (ULONG alt = 1; alt < e.record->AlternateSettingCount; alt++) {
            const AlternateSettingInfo& setting = e.record->AlternateSettings[alt];
            ASSERT_NE(setting.Interface, nullptr);
            // The array index equals the alternate setting number, which is why a gap in the
            // numbering ends the count.
            EXPECT_EQ(setting.Interface->bAlternateSetting, alt);
            ASSERT_NE(setting.DataEndpoint, nullptr);
            EXPECT_EQ(setting.DataEndpoint->bEndpointAddress, e.endpoint);
            ASSERT_NE(setting.General, nullptr);
            // Byte 3 of the class-specific general descriptor is the terminal link. It is how a
            // streaming interface finds its terminal, so it must agree with the ID checked above.
            EXPECT_EQ(setting.General[3], e.terminal);
            ASSERT_NE(setting.FormatType, nullptr);
            // Byte 2 is the descriptor subtype, and 2 stands for the format type descriptor.
            EXPECT_EQ(setting.FormatType[2], 2);
            ASSERT_NE(setting.EndpointGeneral, nullptr);
            // 0x25 is the class-specific endpoint descriptor type, so the pointer refers to the
            // audio descriptor and not to the standard endpoint descriptor next to it.
            EXPECT_EQ(setting.EndpointGeneral[1], 0x25);
        }
    }
}

// The case name becomes part of the test name. GoogleTest wants such names to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Variants, EntityGraphTest, ::testing::ValuesIn(kGraphs),
                         [](const ::testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.name); });

// Setting 0 comes on top of the formats, so one format gives a count of 2 and five give 6. The
// count follows the descriptors and is not fixed at the default 4.
TEST(ModelTest, AlternateSettingCountFollowsTheSettings) {
    for (size_t formats : {1u, 5u}) {
        UnitConfig config;
        config.altFormats.assign(formats, {4, 32});
        AudioMachine machine(config);
        ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(machine.Device().GetCaptureInterface()->AlternateSettingCount, formats + 1);
    }
}

TEST(ModelTest, AlternateSettingCountStopsAtTheFirstMissingNumber) {
    // Alternate settings 0, 1, 3, 4: the count is 2 and the later ones are not read.
    UnitConfig config = drivertest::Edited({}, [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
        // Byte 3 of an interface descriptor is the alternate setting number. Raising it on
        // settings 2 and 3 of interface 2 turns them into 3 and 4, while interface 1 is left alone
        // and must still count 4.
        if (site.type == USB_INTERFACE_DESCRIPTOR_TYPE && site.interfaceNumber == 2 && site.alternate >= 2) bytes[3]++;
    });
    AudioMachine machine(config);
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(machine.Device().GetCaptureInterface()->AlternateSettingCount, 2u);
    EXPECT_EQ(machine.Device().GetPlaybackInterface()->AlternateSettingCount, 4u);
}

TEST(ModelTest, StreamingInterfacesMustFollowTheControlInterfaceWithoutGap) {
    UnitConfig config;
    // The edit below changes interface descriptors alone, so association descriptors would go on
    // naming the old numbers. They are left out, as is the MIDI function.
    config.midiFunction = false;
    config.interfaceAssociations = false;
    config = drivertest::Edited(config, [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
        // Byte 2 is the interface number. Interface 0 stays, and 1 and 2 become 2 and 3, which
        // leaves a hole right behind the control interface.
        if (site.type == USB_INTERFACE_DESCRIPTOR_TYPE && site.interfaceNumber > 0) bytes[2]++;
    });
    AudioMachine machine(config);
    // The hole is no error for Initialize. It succeeds with an empty streaming list, so a caller
    // cannot take success to mean that playback or capture exists.
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(machine.Device().GetStreamingInterfaceCount(), 0u);
    EXPECT_EQ(machine.Device().GetPlaybackInterface(), nullptr);
    EXPECT_EQ(machine.Device().GetCaptureInterface(), nullptr);
}

// The data endpoint of capture alternate setting 1 when its endpoint is made
// isochronous with a polling interval.
struct EndpointCase {
    const char* name;
    Speed speed;
    AudioClassLayout layout;
    // The raw bInterval byte, written into the endpoint descriptor as it stands.
    UCHAR interval;
    // False when the endpoint must be passed over, which leaves the setting without a data
    // endpoint.
    bool chosen;
};

// The cases sit on both sides of each limit. The interval is an exponent: on high speed 4 means
// 2^3 = 8 microframes, or 1 ms, and is accepted, while 5 means 2 ms and is not. On full speed the
// edge lies between 15 and 16. The last row shows that the high speed limit does not hold for
// Audio Class 1.0.
const EndpointCase kEndpoints[] = {
    {"Uac20HighSpeedInterval4", Speed::High, AudioClassLayout::Uac20, 4, true},
    {"Uac20HighSpeedInterval5", Speed::High, AudioClassLayout::Uac20, 5, false},
    {"Uac20FullSpeedInterval15", Speed::Full, AudioClassLayout::Uac20, 15, true},
    {"Uac20FullSpeedInterval16", Speed::Full, AudioClassLayout::Uac20, 16, false},
    {"Uac10HighSpeedInterval5", Speed::High, AudioClassLayout::Uac10, 5, true},
};

class DataEndpointTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(DataEndpointTest, SlowIsochronousEndpointsArePassedOverOnAudioClass20) {
    const EndpointCase& c = GetParam();
    UnitConfig config = AtSpeed(c.speed);
    config.layout = c.layout;
    config = drivertest::Edited(config, [&](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
        // Just the endpoint of capture setting 1 is changed. Bytes 3 and 6 of an endpoint
        // descriptor are its attributes and its polling interval.
        if (site.type == USB_ENDPOINT_DESCRIPTOR_TYPE && site.interfaceNumber == 2 && site.alternate == 1) {
            bytes[3] = USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x04;  // asynchronous data
            bytes[6] = c.interval;
        }
    });
    AudioMachine machine(config);
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    const AlternateSettingInfo& setting = machine.Device().GetCaptureInterface()->AlternateSettings[1];
    if (c.chosen) {
        ASSERT_NE(setting.DataEndpoint, nullptr);
        EXPECT_EQ(setting.DataEndpoint->bInterval, c.interval);
        EXPECT_NE(setting.EndpointGeneral, nullptr);
    } else {
        // Initialize has succeeded all the same: a setting whose endpoint is passed over stays in
        // the array, with the endpoint and its class-specific descriptor both null.
        EXPECT_EQ(setting.DataEndpoint, nullptr);
        EXPECT_EQ(setting.EndpointGeneral, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Intervals, DataEndpointTest, ::testing::ValuesIn(kEndpoints),
                         [](const ::testing::TestParamInfo<EndpointCase>& info) { return std::string(info.param.name); });

// The polling interval of an isochronous data pipe is bounded: to 1..4 on
// HighSpeed, to 1 on full speed.
TEST(ModelTest, IsochronousPipeIntervalsAreBounded) {
    // Covers a value above the bound (8 becomes 4), the value 0 that is raised to 1, a value in
    // range that stays (3), and full speed, where 10 comes down to 1.
    struct {
        Speed speed;
        UCHAR interval;
        UCHAR bounded;
    } cases[] = {{Speed::High, 8, 4}, {Speed::High, 0, 1}, {Speed::High, 3, 3}, {Speed::Full, 10, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.interval));
        UnitConfig config = AtSpeed(c.speed);
        // Audio Class 1.0 is needed here. On 2.0 a high speed endpoint with interval 8 would be
        // passed over, as the endpoint cases above show for 5, and there would be no pipe to look
        // at.
        config.layout = AudioClassLayout::Uac10;
        config = drivertest::Edited(config, [&](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            // The endpoints of all capture settings are edited, so the result does not depend on
            // which setting SetFormat picks.
            if (site.type == USB_ENDPOINT_DESCRIPTOR_TYPE && site.interfaceNumber == 2) {
                bytes[3] = USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x04;
                bytes[6] = c.interval;
            }
        });
        AudioMachine machine(config);
        ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
        // A format has to be set first: DataPipe is null as long as the interface rests at setting
        // 0.
        ASSERT_EQ(machine.Device().SetFormat(TRUE, 1, 2, 16, 44100, 2, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        PUSBD_PIPE_INFORMATION pipe = machine.Device().GetCaptureInterface()->DataPipe;
        ASSERT_NE(pipe, nullptr);
        ASSERT_EQ(pipe->PipeType, UsbdPipeTypeIsochronous);
        EXPECT_EQ(pipe->Interval, c.bounded);
    }
}

TEST(ModelTest, FeedbackEndpointBeforeTheDataEndpointIsPassedOver) {
    UnitConfig config = drivertest::Edited({}, [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
        // Leaves everything but capture setting 1 as it is, so the lambda can test the descriptor
        // type alone from here on.
        if (site.interfaceNumber != 2 || site.alternate != 1) return;
        // Byte 4 is the number of endpoints. It must grow along with the inserted descriptor, or
        // the set would contradict itself and no longer test the choice between two endpoints.
        if (site.type == USB_INTERFACE_DESCRIPTOR_TYPE) bytes[4] = 2;
        if (site.type == USB_ENDPOINT_DESCRIPTOR_TYPE && site.endpoint == 0x81) {
            // IN endpoint 0x83. In the attributes 0x11 the low bits 01 say isochronous and bits 4
            // and 5 say feedback. The packet size is 4 bytes and the interval 1. Put in front of
            // endpoint 0x81, it is the first one met, so a driver that took the first isochronous
            // endpoint would choose wrongly.
            const std::vector<UCHAR> feedback = {7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x83, 0x11, 4, 0, 1};
            bytes.insert(bytes.begin(), feedback.begin(), feedback.end());
        }
    });
    AudioMachine machine(config);
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    StreamingInterfaceRecord* capture = machine.Device().GetCaptureInterface();
    ASSERT_NE(capture, nullptr);
    ASSERT_NE(capture->AlternateSettings[1].DataEndpoint, nullptr);
    EXPECT_EQ(capture->AlternateSettings[1].DataEndpoint->bEndpointAddress, 0x81);
}

// Start failures of sets the driver does not model or that lack what it needs.
struct RefusedCase {
    const char* name;
    UnitConfig config;
    // Some rows expect STATUS_SUCCESS. They mark the last value that is still accepted, or a
    // descriptor that does no harm.
    NTSTATUS expected;
};

// Takes the configuration by value, so the table can pass {} for the default unit as well as the
// result of another builder.
UnitConfig WithExtraEntity(UnitConfig config, std::vector<UCHAR> descriptor) {
    config.extraAcDescriptors.push_back(std::move(descriptor));
    return config;
}

// The default vendor ID goes with vendor-class interfaces, so changing the class alone makes a
// combination the driver turns down. OtherVendorWithVendorClass is the reverse.
UnitConfig VendorIdWithAudioClass() {
    UnitConfig config;
    config.interfaceClass = AudioInterfaceClass::Audio;
    return config;
}

UnitConfig OtherVendorWithVendorClass() {
    UnitConfig config;
    config.vendorId = qtr5sim::kOtherVendorId;
    return config;
}

UnitConfig MissingDirectClock() {
    UnitConfig config = DirectClock(Speed::Super);
    // The terminals now name clock 45, while the clock sources of the set are 37 to 40, so the
    // lookup by ID finds nothing.
    config.directClock = 45;
    return config;
}

UnitConfig NoStreamingSettings() {
    UnitConfig config;
    // Without formats the streaming interfaces are left with setting 0, which carries no data
    // endpoint.
    config.altFormats.clear();
    return config;
}

// Subtype 4 is the mixer unit in both class versions, so the one descriptor serves both tables
// rows. ID 20 is not used by the default set.
const std::vector<UCHAR> kMixerUnit = {8, 0x24, 4, 20, 1, 1, 0, 0};

// The terminals' clock is selector 50, the top of a chain of one-input
// selectors 50, 51, ... whose last feeds on clock 40; the descriptors list the
// chain from its top or from its bottom.
UnitConfig SelectorChain(UCHAR depth, bool fromTheTop) {
    // A direct topology is the base because there the terminals name a clock by ID, and that ID
    // can be pointed at the top selector instead of a source.
    UnitConfig config = DirectClock(Speed::Super);
    config.directClock = 50;
    for (UCHAR i = 0; i < depth; i++) {
        const UCHAR id = static_cast<UCHAR>(50 + i);
        // Each selector feeds on the next ID and the last one on source 40. With a depth of 3 this
        // gives 50 from 51, 51 from 52 and 52 from 40.
        const UCHAR input = i + 1 < depth ? static_cast<UCHAR>(id + 1) : 40;
        config.extraAcDescriptors.push_back({8, 0x24, 11, id, 1, input, 0x03, 0});
    }
    // Listed from the top, a selector names an input that comes later in the set; reversed, the
    // input has already been read. The depth limit must come out the same either way.
    if (!fromTheTop) std::reverse(config.extraAcDescriptors.begin(), config.extraAcDescriptors.end());
    return config;
}

// Units the driver does not model give STATUS_NOT_IMPLEMENTED; a wrong identity, a missing clock,
// no usable setting or too long a chain gives STATUS_NOT_SUPPORTED. Subtype numbers depend on the
// class version: 7 is a processing unit on 1.0 but an effect unit on 2.0, and 8 is an extension
// unit on 1.0 but a processing unit on 2.0. A clock source on 1.0 does not stop the start. Sixteen
// chained selectors are accepted and seventeen are not, in either list order.
const RefusedCase kRefused[] = {
    {"VendorIdWithAudioClassInterfaces", VendorIdWithAudioClass(), STATUS_NOT_SUPPORTED},
    {"OtherVendorWithVendorClassInterfaces", OtherVendorWithVendorClass(), STATUS_NOT_SUPPORTED},
    {"Uac20MixerUnit", WithExtraEntity({}, kMixerUnit), STATUS_NOT_IMPLEMENTED},
    {"Uac20EffectUnit", WithExtraEntity({}, {8, 0x24, 7, 20, 0, 1, 0, 0}), STATUS_NOT_IMPLEMENTED},
    {"Uac20ClockMultiplier", WithExtraEntity({}, {7, 0x24, 12, 20, 40, 0, 0}), STATUS_NOT_IMPLEMENTED},
    {"Uac10MixerUnit", WithExtraEntity(Uac10(Speed::High), kMixerUnit), STATUS_NOT_IMPLEMENTED},
    {"Uac10ProcessingUnit", WithExtraEntity(Uac10(Speed::High), {13, 0x24, 7, 20, 1, 0, 1, 1, 1, 0, 0, 1, 0}),
     STATUS_NOT_IMPLEMENTED},
    {"Uac20SelectorUnit", WithExtraEntity({}, {8, 0x24, 5, 20, 1, 1, 0, 0}), STATUS_NOT_IMPLEMENTED},
    {"Uac10SelectorUnit", WithExtraEntity(Uac10(Speed::High), {7, 0x24, 5, 20, 1, 1, 0}), STATUS_NOT_IMPLEMENTED},
    {"Uac20ProcessingUnit", WithExtraEntity({}, {17, 0x24, 8, 20, 1, 0, 1, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0}),
     STATUS_NOT_IMPLEMENTED},
    {"Uac10ExtensionUnit", WithExtraEntity(Uac10(Speed::High), {15, 0x24, 8, 20, 0, 0, 1, 1, 2, 3, 0, 0, 1, 0, 0}),
     STATUS_NOT_IMPLEMENTED},
    {"Uac20ExtensionUnit", WithExtraEntity({}, {16, 0x24, 9, 20, 0, 0, 1, 1, 2, 3, 0, 0, 0, 0, 0, 0}),
     STATUS_NOT_IMPLEMENTED},
    {"Uac20SampleRateConverter", WithExtraEntity({}, {8, 0x24, 13, 20, 1, 40, 40, 0}), STATUS_NOT_IMPLEMENTED},
    {"Uac10ClockSource", WithExtraEntity(Uac10(Speed::High), {8, 0x24, 10, 40, 3, 7, 0, 0}), STATUS_SUCCESS},
    {"TerminalClockMissing", MissingDirectClock(), STATUS_NOT_SUPPORTED},
    {"NoAlternateSetting1", NoStreamingSettings(), STATUS_NOT_SUPPORTED},
    {"SixteenSelectorsInAChain", SelectorChain(16, true), STATUS_SUCCESS},
    {"SixteenSelectorsInAChainListedFromTheBottom", SelectorChain(16, false), STATUS_SUCCESS},
    {"SeventeenSelectorsInAChain", SelectorChain(17, true), STATUS_NOT_SUPPORTED},
    {"SeventeenSelectorsInAChainListedFromTheBottom", SelectorChain(17, false), STATUS_NOT_SUPPORTED},
};

class RefusedSetTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedSetTest, InitializeAnswersItsStatus) {
    AudioMachine machine(GetParam().config);
    EXPECT_EQ(machine.Initialize(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Sets, RefusedSetTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// The last argument is the pointer through which Initialize reports whether the function is a MIDI
// one. With null it answers STATUS_INVALID_PARAMETER and does not treat the flag as optional.
TEST(ModelTest, InitializeNeedsTheMidiFlag) {
    AudioMachine machine;
    EXPECT_EQ(machine.Device().Initialize(machine.FunctionPdo(0), 11, nullptr), STATUS_INVALID_PARAMETER);
}

// Every malformed set fails the start cleanly at every speed.
using MalformedCase = std::tuple<Malformation, Speed>;

class MalformedSetTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedSetTest, FailsTheStartWithoutLeaving) {
    // The speed matters because the unit is built for it before the damage is applied, so the
    // damaged set differs from speed to speed.
    auto [malformation, speed] = GetParam();
    AudioMachine machine(qtr5sim::MalformedUnit(AtSpeed(speed), malformation));
    // One status covers all kinds of damage. STATUS_NOT_IMPLEMENTED here would mean that the set
    // was taken for a sound one with an unmodelled unit.
    EXPECT_EQ(machine.Start(), STATUS_NOT_SUPPORTED);
}

// Holds 22 kinds of damage. The three whose names begin with Midi are left out here, although the
// name table below lists them.
const Malformation kAudioMalformations[] = {
    Malformation::TotalLengthBelowHeader,   Malformation::ZeroLengthDescriptor,     Malformation::DescriptorPastEnd,
    Malformation::SelectorPinsPastLength,   Malformation::SelectorCycle,            Malformation::ClockNamesFeatureUnit,
    Malformation::TerminalLinkNamesClock,   Malformation::FeatureUnitBelowFixedPart, Malformation::Uac1ControlSizeZero,
    Malformation::TerminalCutShort,         Malformation::EndpointCountPastEnd,     Malformation::Uac1ControlSizePastEnd,
    Malformation::SelectorPairCycle,        Malformation::SelectorInputNamesTerminal, Malformation::TerminalLinkWrongKind,
    Malformation::AcTotalPastInterface,     Malformation::AcTotalCutsEntity,        Malformation::GeneralCutShort,
    Malformation::Uac1FrequenciesPastEnd,   Malformation::AcHeaderShort,            Malformation::OutputTerminalCutShort,
    Malformation::ClockSourceCutShort,
};

// Indexed by the numeric value of Malformation, so it needs a name for each enumerator in
// declaration order, including the ones this suite does not run. A new enumerator needs its name
// at the same position, or later tests get the wrong name and the index can run past the end.
const char* const kMalformationNames[] = {
    "TotalLengthBelowHeader", "ZeroLengthDescriptor", "DescriptorPastEnd", "SelectorPinsPastLength", "SelectorCycle",
    "ClockNamesFeatureUnit", "TerminalLinkNamesClock", "FeatureUnitBelowFixedPart", "Uac1ControlSizeZero",
    "MidiEndpointLastWithoutCs", "MidiEndpointsInAlt1", "MidiMaxPacketZero", "TerminalCutShort", "EndpointCountPastEnd",
    "Uac1ControlSizePastEnd", "SelectorPairCycle", "SelectorInputNamesTerminal", "TerminalLinkWrongKind",
    "AcTotalPastInterface", "AcTotalCutsEntity", "GeneralCutShort", "Uac1FrequenciesPastEnd", "AcHeaderShort",
    "OutputTerminalCutShort", "ClockSourceCutShort",
};

// Speeds other than Super and High come out as "Full".
const char* SpeedName(Speed speed) {
    return speed == Speed::Super ? "Super" : speed == Speed::High ? "High" : "Full";
}

// Pairs 22 kinds of damage with three speeds, which gives 66 tests.
INSTANTIATE_TEST_SUITE_P(Sets, MalformedSetTest,
                         ::testing::Combine(::testing::ValuesIn(kAudioMalformations),
                                            ::testing::Values(Speed::Super, Speed::High, Speed::Full)),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) {
                             // Joins both parts so the names stay unique, for instance
                             // SelectorCycleHigh.
                             return std::string(kMalformationNames[static_cast<int>(std::get<0>(info.param))]) +
                                    SpeedName(std::get<1>(info.param));
                         });

TEST(ModelTest, SelectConfigurationPutsEveryStreamingInterfaceAtZero) {
    AudioMachine machine;
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    // Drops what Initialize sent, so the log compared below starts with SelectConfiguration.
    machine.ClearRequests();
    ASSERT_EQ(machine.Device().SelectConfiguration(), STATUS_SUCCESS);

    std::vector<Packet> standard;
    // Reads the unit's whole log, as the requests of interest are standard ones and not class
    // requests.
    for (const qtr5sim::ControlRecord& record : machine.Unit().RequestLog()) {
        const USB_DEFAULT_PIPE_SETUP_PACKET& s = record.setup;
        standard.push_back({s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength});
    }
    // The configuration comes first, then one SET_INTERFACE for each streaming interface, with the
    // setting in wValue (0) and the interface in wIndex (1, then 2). Control interface 0 gets
    // none. Type 0x00 addresses the device and 0x01 an interface.
    const std::vector<Packet> expected = {{0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0},
                                         {0x01, USB_REQUEST_SET_INTERFACE, 0, 1, 0},
                                         {0x01, USB_REQUEST_SET_INTERFACE, 0, 2, 0}};
    EXPECT_EQ(standard, expected);
    EXPECT_EQ(machine.Unit().Configuration(), 1);
    for (StreamingInterfaceRecord* r = machine.Device().GetStreamingInterfaces(); r != nullptr; r = r->Next) {
        EXPECT_EQ(r->CurrentAlternateSetting, 0u);
        EXPECT_EQ(r->DataPipe, nullptr);
    }
}

TEST(ModelTest, ResolveDataPipesReportsAMissingPipeAndResolvesTheOthers) {
    AudioMachine machine;
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    CUsbAudioDevice& device = machine.Device();
    ASSERT_EQ(device.SelectInterface(2, 3), STATUS_SUCCESS);
    // The test writes the record itself, so that ResolveDataPipes looks for the pipe of the
    // setting just selected.
    device.GetCaptureInterface()->CurrentAlternateSetting = 3;
    // The playback record claims a setting that was never selected: no pipe.
    device.GetPlaybackInterface()->CurrentAlternateSetting = 1;
    // Playback stands before capture in the list, so its missing pipe is met first. The status
    // reports it, yet the capture pipe below must still be found: the loop may not return at the
    // first miss.
    EXPECT_EQ(device.ResolveDataPipes(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(device.GetPlaybackInterface()->DataPipe, nullptr);
    ASSERT_NE(device.GetCaptureInterface()->DataPipe, nullptr);
    EXPECT_EQ(device.GetCaptureInterface()->DataPipe->EndpointAddress, 0x81);
}

TEST(ModelTest, SelectConfigurationFailsWithTheFirstFailedSelection) {
    AudioMachine machine;
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    simkm::usb::UrbFault fault;
    // The fault names the interface selection alone, so the configuration itself goes through and
    // the error has to come from the step after it.
    fault.urbFunction = URB_FUNCTION_SELECT_INTERFACE;
    machine.UsbBus().InjectFault(machine.Port(), fault);
    EXPECT_EQ(machine.Device().SelectConfiguration(), STATUS_UNSUCCESSFUL);
}

// Every allocation of the start can fail; each failure is answered and
// nothing stays allocated (checked when the model goes).
TEST(ModelTest, EveryAllocationOfTheStartCanFail) {
    // Has no upper bound of its own. If the start makes N allocations, runs 1 to N fail one after
    // the other and run N + 1 succeeds and breaks out.
    for (unsigned nth = 1;; nth++) {
        SCOPED_TRACE(nth);
        AudioMachine machine;
        simkm::pool::FailAllocation("USBA", nth);
        NTSTATUS status = machine.Start();
        // Tells whether the start got as far as the allocation meant to fail. Success with this
        // true would mean that a failed allocation went unnoticed.
        const bool failed = simkm::pool::TotalAllocations("USBA") >= nth;
        // Cleared before the checks, so that leaving the test early does not carry the fault into
        // later tests.
        simkm::pool::ClearFaults();
        if (NT_SUCCESS(status)) {
            EXPECT_FALSE(failed);
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        // Ends the loop if the start keeps failing for some other reason.
        ASSERT_LT(nth, 100u);
    }
}

}  // namespace
}  // namespace audiotest
