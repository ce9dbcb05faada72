// Standard requests on the default pipe: descriptors, configuration,
// interfaces, status and endpoint halts.
#include "unittestkit.h"

#include <cstring>

namespace qtr5sim::testing {
namespace {

// Sends raw setup packets to a simulated unit and checks the accepted answers as well as the
// refusals. The table test builds a new unit for each row, configures it where the row asks, sends
// the packet through Get or Put by its direction bit and compares the outcome. The other tests
// follow state across several requests: an endpoint halt from setting to clearing, and the
// interface numbers under other unit configurations. Interface and endpoint requests need a
// configured unit to succeed, so Configure comes before them.
struct StandardCase {
    const char* name;
    bool configured;
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    // An empty vector is not nullopt: it expects success with no data, as for an accepted
    // SET_INTERFACE.
    std::optional<std::vector<UCHAR>> answer;  // nullopt: stalls
};

TEST(StandardRequests, AnsweredOrRefused) {
    Qtr5Unit reference;
    std::vector<UCHAR> device(18);
    USB_DEVICE_DESCRIPTOR descriptor = reference.DeviceDescriptor();
    std::memcpy(device.data(), &descriptor, 18);
    std::vector<UCHAR> configuration = reference.ConfigurationDescriptor();
    std::vector<UCHAR> header(configuration.begin(), configuration.begin() + 9);
    const StandardCase cases[] = {
        {"device", false, Packet(0x80, 0x06, 0x0100, 0, 64), device},
        {"device, 8 bytes", false, Packet(0x80, 0x06, 0x0100, 0, 8),
         std::vector<UCHAR>(device.begin(), device.begin() + 8)},
        {"configuration header", false, Packet(0x80, 0x06, 0x0200, 0, 9), header},
        {"configuration", false, Packet(0x80, 0x06, 0x0200, 0, 0xFFFF), configuration},
        {"second configuration", false, Packet(0x80, 0x06, 0x0201, 0, 9), std::nullopt},
        {"device qualifier", false, Packet(0x80, 0x06, 0x0600, 0, 10), std::nullopt},
        {"interface recipient", false, Packet(0x81, 0x06, 0x2200, 0, 64), std::nullopt},
        {"configuration value", false, Packet(0x80, 0x08, 0, 0, 1), std::vector<UCHAR>{0}},
        {"configuration value, configured", true, Packet(0x80, 0x08, 0, 0, 1), std::vector<UCHAR>{1}},
        {"configuration 2", false, Packet(0x00, 0x09, 2, 0, 0), std::nullopt},
        {"interface before configuration", false, Packet(0x01, 0x0B, 1, 1, 0), std::nullopt},
        {"alternate 3", true, Packet(0x01, 0x0B, 3, 2, 0), std::vector<UCHAR>{}},
        {"alternate 4", true, Packet(0x01, 0x0B, 4, 2, 0), std::nullopt},
        {"control interface alternate 1", true, Packet(0x01, 0x0B, 1, 0, 0), std::nullopt},
        {"midi interface alternate 0", true, Packet(0x01, 0x0B, 0, 4, 0), std::vector<UCHAR>{}},
        {"interface 5", true, Packet(0x01, 0x0B, 0, 5, 0), std::nullopt},
        {"get interface", true, Packet(0x81, 0x0A, 0, 1, 1), std::vector<UCHAR>{0}},
        {"get interface 5", true, Packet(0x81, 0x0A, 0, 5, 1), std::nullopt},
        {"device status", false, Packet(0x80, 0x00, 0, 0, 2), std::vector<UCHAR>{1, 0}},
        {"endpoint status", true, Packet(0x82, 0x00, 0, 0x82, 2), std::vector<UCHAR>{0, 0}},
        {"unknown endpoint status", true, Packet(0x82, 0x00, 0, 0x83, 2), std::nullopt},
        {"clear halt", true, Packet(0x02, 0x01, 0, 0x01, 0), std::vector<UCHAR>{}},
        {"clear halt, unknown endpoint", true, Packet(0x02, 0x01, 0, 0x05, 0), std::nullopt},
        {"vendor request", false, Packet(0xC0, 0x01, 0, 0, 4), std::nullopt},
    };
    for (const StandardCase& c : cases) {
        SCOPED_TRACE(c.name);
        Qtr5Unit unit;
        if (c.configured) {
            Configure(unit);
        }
        Answer answer;
        if (c.setup.bmRequestType & 0x80) {
            answer = Get(unit, c.setup);
        } else {
            answer.result = Put(unit, c.setup);
        }
        if (!c.answer) {
            EXPECT_TRUE(answer.Stalled());
        } else {
            ASSERT_TRUE(answer.Ok());
            EXPECT_EQ(answer.data, *c.answer);
        }
    }
}

TEST(StandardRequests, HaltIsSetAndCleared) {
    Qtr5Unit unit;
    Configure(unit);
    // SET_FEATURE with feature 0, ENDPOINT_HALT; wIndex carries the endpoint address.
    ASSERT_EQ(Put(unit, Packet(0x02, 0x03, 0, 0x82, 0)).status, USBD_STATUS_SUCCESS);
    EXPECT_TRUE(unit.EndpointHalted(0x82));
    // The status is two little-endian bytes with the halt in bit 0, hence 1, 0.
    EXPECT_EQ(Get(unit, Packet(0x82, 0x00, 0, 0x82, 2)).data, (std::vector<UCHAR>{1, 0}));
    FakeTransfer in(0x82, 64);
    unit.Submit(&in);
    EXPECT_EQ(in.status, USBD_STATUS_STALL_PID);
    ASSERT_EQ(Put(unit, Packet(0x02, 0x01, 0, 0x82, 0)).status, USBD_STATUS_SUCCESS);
    EXPECT_FALSE(unit.EndpointHalted(0x82));

    // Selecting an alternate setting resets its endpoint too.
    unit.StallEndpoint(0x01);
    SelectAlternate(unit, 1, 2);
    EXPECT_FALSE(unit.EndpointHalted(0x01));
}

// Interfaces numbered from 2: playback is interface 3, MIDIStreaming 6.
TEST(StandardRequests, InterfacesFollowTheFirstInterfaceNumber) {
    UnitConfig config;
    config.firstInterface = 2;
    Qtr5Unit unit(config);
    Configure(unit);
    // Five interfaces counted from 2 occupy 2 to 6, so 0 and 1 lie below the range and 7 just
    // above it.
    for (USHORT number : {0, 1, 7}) {
        EXPECT_EQ(Put(unit, Packet(0x01, 0x0B, 0, number, 0)).status, USBD_STATUS_STALL_PID) << number;
    }
    EXPECT_EQ(Put(unit, Packet(0x01, 0x0B, 1, 2, 0)).status, USBD_STATUS_STALL_PID);  // AudioControl
    EXPECT_EQ(Put(unit, Packet(0x01, 0x0B, 0, 6, 0)).status, USBD_STATUS_SUCCESS);
    // Playback moves from interface 1 to 3, but its endpoint address stays 0x01.
    SelectAlternate(unit, 3, 1);
    EXPECT_TRUE(unit.Streaming(0x01));
    EXPECT_FALSE(unit.Streaming(0x81));
    // The lookup takes the number used on the bus, first interface number included.
    EXPECT_EQ(unit.AlternateSetting(3), 1);
    EXPECT_FALSE(unit.AlternateSetting(1));
}

TEST(StandardRequests, WithoutMidiTheMidiInterfacesAreGone) {
    UnitConfig config;
    config.midiFunction = false;
    Qtr5Unit unit(config);
    Configure(unit);
    EXPECT_EQ(Put(unit, Packet(0x01, 0x0B, 0, 4, 0)).status, USBD_STATUS_STALL_PID);
    EXPECT_FALSE(unit.AlternateSetting(3));
    FakeTransfer out(0x02, 4);
    unit.Submit(&out);
    // An endpoint that is not there fails with another status than the stall a refused control
    // request gets.
    EXPECT_EQ(out.status, USBD_STATUS_DEV_NOT_RESPONDING);
}

}  // namespace
}  // namespace qtr5sim::testing
