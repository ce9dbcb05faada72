// Recognition of the MIDIStreaming interface on a unit's MIDI function.
#include "audiofixture.h"

#include <string>

namespace audiotest {
namespace {

// The model on the unit's second function, the MIDI one.
struct MidiMachine : drivertest::UnitMachine {
    explicit MidiMachine(UnitConfig config = {}) : UnitMachine(std::move(config)) {}
    ~MidiMachine() {
        device.reset();
        EXPECT_EQ(simkm::pool::OutstandingAllocations("USBA"), 0u) << simkm::pool::LeakReport("USBA");
    }
    NTSTATUS Initialize() {
        ULONG flag = 0xFF;
        NTSTATUS status = device->Initialize(FunctionPdo(1), 11, &flag);
        isMidiFunction = flag;
        return status;
    }
    std::unique_ptr<CUsbAudioDevice> device = std::make_unique<CUsbAudioDevice>();
    ULONG isMidiFunction = 0xFF;
};

TEST(MidiFunctionTest, TheMidiFunctionIsRecognisedWithItsJacksAndEndpoints) {
    for (Speed speed : {Speed::Super, Speed::High, Speed::Full}) {
        MidiMachine machine(AtSpeed(speed));
        ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(machine.isMidiFunction, 1u);
        CUsbAudioDevice& device = *machine.device;
        ASSERT_NE(device.GetMidiInterface(), nullptr);
        EXPECT_EQ(device.GetMidiInterface()->bInterfaceNumber, 4);
        EXPECT_EQ(device.GetMidiInJackCount(), 2u);
        EXPECT_EQ(device.GetMidiOutJackCount(), 2u);
        ASSERT_NE(device.GetMidiInEndpoint(), nullptr);
        ASSERT_NE(device.GetMidiOutEndpoint(), nullptr);
        EXPECT_EQ(device.GetMidiInEndpoint()->bEndpointAddress, 0x82);
        EXPECT_EQ(device.GetMidiOutEndpoint()->bEndpointAddress, 0x02);
        // The AudioControl interface of a MIDI function is of class 1 whatever the vendor.
        ASSERT_NE(device.GetAcInterface(), nullptr);
        EXPECT_EQ(device.GetAcInterface()->bInterfaceNumber, 3);
        EXPECT_EQ(device.GetStreamingInterfaceCount(), 0u);
        ASSERT_EQ(device.SelectConfiguration(), STATUS_SUCCESS);
    }
}

// A unit of the vendor-class vendor without associations is one function
// holding both AudioControl interfaces and the MIDIStreaming interface: it is
// a MIDI function, its AudioControl interface is the first of class 1, and its
// streaming interfaces are looked for under class 0xFF.
TEST(MidiFunctionTest, OneFunctionWithMidiFindsStreamingInterfacesOfTheVendorClass) {
    struct {
        const char* name;
        qtr5sim::AudioInterfaceClass streamingClass;
        ULONG records;
    } cases[] = {
        {"StreamingOfClass0xFF", qtr5sim::AudioInterfaceClass::Vendor, 2},
        {"StreamingOfClass1", qtr5sim::AudioInterfaceClass::Audio, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnitConfig config;
        config.interfaceAssociations = false;
        config.interfaceClass = c.streamingClass;
        config = drivertest::Edited(config, [](const qtr5sim::DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.type == USB_INTERFACE_DESCRIPTOR_TYPE && site.interfaceNumber == 0) bytes[5] = 1;
        });
        AudioMachine machine(config);
        ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(machine.isMidiFunction, 1u);
        ASSERT_NE(machine.Device().GetAcInterface(), nullptr);
        EXPECT_EQ(machine.Device().GetAcInterface()->bInterfaceNumber, 0);
        EXPECT_EQ(machine.Device().GetStreamingInterfaceCount(), c.records);
        if (c.records != 0) {
            ASSERT_NE(machine.Device().GetPlaybackInterface(), nullptr);
            EXPECT_EQ(machine.Device().GetPlaybackInterface()->InterfaceNumber, 1);
            ASSERT_NE(machine.Device().GetCaptureInterface(), nullptr);
            EXPECT_EQ(machine.Device().GetCaptureInterface()->InterfaceNumber, 2);
        }
    }
}

TEST(MidiFunctionTest, TheAudioFunctionIsNoMidiFunction) {
    AudioMachine machine;
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(machine.isMidiFunction, 0u);
    EXPECT_EQ(machine.Device().GetMidiInterface(), nullptr);
}

struct RefusedCase {
    const char* name;
    UnitConfig config;
};

UnitConfig With(void (*edit)(UnitConfig&)) {
    UnitConfig config;
    edit(config);
    return config;
}

// The MIDIStreaming header's wTotalLength grown so that the block ends inside
// the first endpoint descriptor, off the descriptor chain.
UnitConfig BlockEndingInsideAnEndpoint() {
    UnitConfig config;
    std::vector<UCHAR> bytes = qtr5sim::Qtr5Unit(config).ConfigurationDescriptor();
    for (size_t i = 0; i + 7 <= bytes.size(); i += bytes[i] ? bytes[i] : 1) {
        if (bytes[i] == 7 && bytes[i + 1] == 0x24 && bytes[i + 2] == 0x01 && bytes[i + 3] == 0x00 &&
            bytes[i + 4] == 0x01) {
            USHORT total = static_cast<USHORT>(bytes[i + 5] | (bytes[i + 6] << 8));
            total += 4;
            bytes[i + 5] = static_cast<UCHAR>(total);
            bytes[i + 6] = static_cast<UCHAR>(total >> 8);
        }
    }
    config.rawConfiguration = bytes;
    return config;
}

// Refused MIDI interfaces leave a function that is not a MIDI function; the
// vendor-class unit then has no AudioControl interface of its class either.
TEST(MidiFunctionTest, RefusedMidiInterfacesDoNotMakeAMidiFunction) {
    const RefusedCase cases[] = {
        {"MscVersion2", With([](UnitConfig& c) { c.bcdMsc = 0x0200; })},
        {"ElementDescriptor", With([](UnitConfig& c) {
             c.extraMsDescriptors = {{0x0A, 0x24, 0x04, 0x09, 1, 1, 1, 1, 0, 0}};
         })},
        {"SeventeenRenderCables", With([](UnitConfig& c) { c.midiInJacks = 17; })},
        {"SeventeenCaptureCables", With([](UnitConfig& c) { c.midiOutJacks = 17; })},
        {"EndpointWithoutCsDescriptor",
         qtr5sim::MalformedUnit(UnitConfig{}, qtr5sim::Malformation::MidiEndpointLastWithoutCs)},
        {"EndpointsInAlternateSetting1",
         qtr5sim::MalformedUnit(UnitConfig{}, qtr5sim::Malformation::MidiEndpointsInAlt1)},
        {"BlockEndsInsideAnEndpoint", BlockEndingInsideAnEndpoint()},
    };
    for (const RefusedCase& c : cases) {
        MidiMachine machine(c.config);
        EXPECT_EQ(machine.Initialize(), STATUS_NOT_SUPPORTED) << c.name;
        EXPECT_EQ(machine.isMidiFunction, 0u) << c.name;
        EXPECT_EQ(machine.device->GetMidiInterface(), nullptr) << c.name;
        EXPECT_EQ(machine.device->GetMidiInJackCount(), 0u) << c.name;
    }
}

UnitConfig EditedMidi(const qtr5sim::DescriptorEdit& edit) { return drivertest::Edited(UnitConfig{}, edit); }

// Appended after the MIDI IN endpoint's MS_GENERAL, the last descriptor of
// the MIDIStreaming interface's alternate setting 0.
UnitConfig AfterTheMidiInterface(std::vector<UCHAR> more) {
    return EditedMidi([more](const qtr5sim::DescriptorSite& site, std::vector<UCHAR>& bytes) {
        if (site.type == 0x25 && site.endpoint == 0x82) bytes.insert(bytes.end(), more.begin(), more.end());
    });
}

UnitConfig MidiInPacketSize(USHORT size) {
    return EditedMidi([size](const qtr5sim::DescriptorSite& site, std::vector<UCHAR>& bytes) {
        if (site.type == USB_ENDPOINT_DESCRIPTOR_TYPE && site.endpoint == 0x82) {
            bytes[4] = static_cast<UCHAR>(size);
            bytes[5] = static_cast<UCHAR>(size >> 8);
        }
    });
}

// The pipes are alternate setting 0's, up to the next interface descriptor:
// endpoints of another setting or interface are not looked at.
TEST(MidiFunctionTest, TheEndpointsAreThoseOfAlternateSettingZero) {
    const RefusedCase cases[] = {
        {"Alternate1WithEndpoints",
         AfterTheMidiInterface({9,    4, 4, 1, 2, 1, 3,    0, 0,  7, 5, 0x03, 2,    64, 0, 0, 5,
                                0x25, 1, 1, 1, 7, 5, 0x83, 2, 64, 0, 0, 5,    0x25, 1,  1, 5})},
        {"InterfaceWithAnEndpointAfterIt",
         AfterTheMidiInterface({9, 4, 5, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x84, 2, 64, 0, 0})},
    };
    for (const RefusedCase& c : cases) {
        MidiMachine machine(c.config);
        ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS) << c.name;
        EXPECT_EQ(machine.device->GetMidiInEndpoint()->bEndpointAddress, 0x82) << c.name;
        EXPECT_EQ(machine.device->GetMidiOutEndpoint()->bEndpointAddress, 0x02) << c.name;
    }
}

// A packet size below one event packet would make reads that carry nothing,
// resubmitted without end at DISPATCH_LEVEL.
TEST(MidiFunctionTest, APacketSizeBelowOneEventPacketIsRefused) {
    for (USHORT size : {0, 3}) {
        MidiMachine machine(MidiInPacketSize(size));
        EXPECT_EQ(machine.Initialize(), STATUS_NOT_SUPPORTED) << size;
        EXPECT_EQ(machine.isMidiFunction, 0u) << size;
    }
    MidiMachine machine(MidiInPacketSize(4));
    EXPECT_EQ(machine.Initialize(), STATUS_SUCCESS);
}

// Without the MIDIStreaming interface in the selected configuration there
// is no pipe to submit to: the open fails.
TEST(MidiFunctionTest, APipeOpensOnlyOnTheSelectedInterface) {
    MidiMachine machine;
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    MidiPipeContext context;
    CUsbAudioDevice::InitializeMidiPipe(&context, nullptr, TRUE);
    EXPECT_EQ(machine.device->OpenMidiPipe(&context), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(context.Buffer, nullptr);
    ASSERT_EQ(machine.device->SelectConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(machine.device->OpenMidiPipe(&context), STATUS_SUCCESS);
    EXPECT_EQ(context.BufferLength, 1024u);
    EXPECT_EQ(machine.device->OpenMidiPipe(&context), STATUS_UNSUCCESSFUL);  // open already
    EXPECT_EQ(machine.device->CloseMidiPipe(&context), STATUS_SUCCESS);
    EXPECT_EQ(context.Buffer, nullptr);
}

TEST(MidiFunctionTest, SixteenCablesEachWayAreAccepted) {
    UnitConfig config;
    config.midiInJacks = 16;
    config.midiOutJacks = 16;
    MidiMachine machine(config);
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(machine.device->GetMidiInJackCount(), 16u);
    EXPECT_EQ(machine.device->GetMidiOutJackCount(), 16u);
}

}  // namespace
}  // namespace audiotest
