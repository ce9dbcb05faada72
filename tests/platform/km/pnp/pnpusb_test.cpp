// Functions of a device on the virtual USB bus: their device nodes with
// Windows' IDs, a driver chosen by hardware ID, and the removal that an
// unplug starts.
#include "pnptestdriver.h"
#include "usbtestsupport.h"

#include <gtest/gtest.h>
#include <simkm/devices.h>
#include <simkm/pnp.h>

#include <regex>

namespace {

using simkm::devices::DeviceState;
using usbtest::Bytes;
using usbtest::FakeDevice;

// The length byte counts the two header bytes as well, and 3 is the USB string descriptor type;
// the text follows as UTF-16LE. "Test Unit" has 9 characters, so its first byte is 2 + 2 * 9 = 20.
// One byte holds the length, so a text can have at most 126 characters.
Bytes StringDescriptor(const std::u16string& text) {
    Bytes b = {(UCHAR)(2 + 2 * text.size()), 3};
    for (char16_t c : text) {
        b.push_back((UCHAR)(c & 0xFF));
        b.push_back((UCHAR)(c >> 8));
    }
    return b;
}

// Cuts each UTF-16 unit to one char, which loses nothing for the ASCII IDs matched and printed
// here.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

class PnpUsbTest : public ::testing::Test {
protected:
    // The bus needs a booted machine around its whole life: it is created after Boot, and TearDown
    // destroys it before Shutdown.
    void SetUp() override {
        simkm::Boot();
        bus = std::make_unique<simkm::usb::Bus>();
    }
    void TearDown() override {
        // Does nothing in a test that has already destroyed the bus itself.
        bus.reset();
        simkm::Shutdown();
        simkm::pnp::ResetDeviceNodes();
    }

    // String 2 comes back as the node's description and string 3 is the serial number that shapes
    // the instance ID. A null serial leaves string 3 unset.
    std::shared_ptr<FakeDevice> Unit(const char16_t* serial, Bytes configuration = usbtest::CompositeConfiguration()) {
        auto device = std::make_shared<FakeDevice>(usbtest::DeviceDescriptor(0x1234, 0x5678), std::move(configuration));
        device->SetString(2, StringDescriptor(u"Test Unit"));
        if (serial) device->SetString(3, StringDescriptor(serial));
        return device;
    }

    // Has to run before Plug, so that the driver is there when the functions' nodes look for one.
    // A failed ASSERT_EQ leaves only this helper, not the test that called it.
    void RegisterFor(const char16_t* hardwareId) {
        pnptest::Reset();
        ASSERT_EQ(pnptest::RegisterService({hardwareId}), STATUS_SUCCESS);
    }

    // Call it after WaitForIdle, when the nodes are set up. ASSERT macros need a void function, so
    // a bad index is reported with EXPECT_GT and a default info is returned instead of reading
    // past the vector.
    simkm::pnp::DeviceNodeInfo Node(simkm::usb::PortId port, size_t function) {
        simkm::pnp::DeviceNodeInfo info;
        auto functions = bus->Functions(port);
        EXPECT_GT(functions.size(), function);
        if (functions.size() > function) {
            EXPECT_TRUE(simkm::pnp::NodeInfoOf(functions[function].pdo, &info));
        }
        return info;
    }

    std::unique_ptr<simkm::usb::Bus> bus;
};

TEST_F(PnpUsbTest, EachFunctionGetsANodeWithTheIdsWindowsGivesIt) {
    auto port = bus->Plug(Unit(u"QX5-0042"));
    ASSERT_TRUE(simkm::devices::WaitForIdle());
    simkm::pnp::DeviceNodeInfo audio = Node(port, 0), midi = Node(port, 1);
    // The last four digits repeat the interface number, 0000 for MI_00 and 0003 for MI_03. The
    // text through the second backslash is 28 characters long, so the ten characters from 28 on
    // are "7&" and the eight hex digits.
    EXPECT_TRUE(
        std::regex_match(Narrow(audio.instanceId), std::regex(R"(USB\\VID_1234&PID_5678&MI_00\\7&[0-9a-f]{8}&0&0000)")))
        << Narrow(audio.instanceId);
    EXPECT_TRUE(
        std::regex_match(Narrow(midi.instanceId), std::regex(R"(USB\\VID_1234&PID_5678&MI_03\\7&[0-9a-f]{8}&0&0003)")))
        << Narrow(midi.instanceId);
    // Both functions name the same parent.
    EXPECT_EQ(audio.instanceId.substr(28, 10), midi.instanceId.substr(28, 10));
    // Both lists run from the most specific ID to the least specific one.
    EXPECT_EQ(audio.hardwareIds,
              (std::vector<std::u16string>{u"USB\\VID_1234&PID_5678&REV_0100&MI_00", u"USB\\VID_1234&PID_5678&MI_00"}));
    EXPECT_EQ(audio.compatibleIds, (std::vector<std::u16string>{u"USB\\Class_01&SubClass_01&Prot_00",
                                                                u"USB\\Class_01&SubClass_01", u"USB\\Class_01"}));
    EXPECT_EQ(audio.description, u"Test Unit");
    EXPECT_EQ(simkm::devices::Devices().size(), 2u);
    for (auto& d : simkm::devices::Devices()) EXPECT_EQ(d.state, DeviceState::NoDriver);
}

TEST_F(PnpUsbTest, TheSerialNumberDecidesTheInstanceId) {
    auto first = bus->Plug(Unit(u"QX5-0042"));
    auto second = bus->Plug(Unit(u"QX5-0043"));
    ASSERT_TRUE(simkm::devices::WaitForIdle());
    std::u16string idFirst = Node(first, 0).instanceId;
    EXPECT_NE(idFirst, Node(second, 0).instanceId);
    // The first unit's PDOs go before its twin is plugged in, so two devices with one serial
    // number never stand side by side.
    bus->DeletePdos(first);
    auto again = bus->Plug(Unit(u"QX5-0042"));  // the same unit keeps its node's ID
    ASSERT_TRUE(simkm::devices::WaitForIdle());
    EXPECT_EQ(Node(again, 0).instanceId, idFirst);

    // With the simple configuration the single function is the whole device: the IDs have no MI_
    // part, and the serial number itself ends the instance ID.
    auto whole = bus->Plug(Unit(u"SN77", usbtest::SimpleConfiguration()));
    ASSERT_TRUE(simkm::devices::WaitForIdle());
    simkm::pnp::DeviceNodeInfo node = Node(whole, 0);
    EXPECT_EQ(node.instanceId, u"USB\\VID_1234&PID_5678\\SN77");
    EXPECT_EQ(node.hardwareIds,
              (std::vector<std::u16string>{u"USB\\VID_1234&PID_5678&REV_0100", u"USB\\VID_1234&PID_5678"}));
}

TEST_F(PnpUsbTest, UnplugRemovesTheStartedFunctionAndTheBusDeletesItsPdo) {
    RegisterFor(u"usb\\vid_1234&pid_5678&mi_00");  // IDs compare without regard to case
    auto port = bus->Plug(Unit(u"QX5-0042"));
    ASSERT_TRUE(simkm::devices::WaitForIdle());
    auto functions = bus->Functions(port);
    ASSERT_EQ(functions.size(), 2u);
    PDEVICE_OBJECT audio = functions[0].pdo;
    simkm::devices::DeviceStatus status;
    ASSERT_TRUE(simkm::devices::FindDevice(audio, &status));
    EXPECT_EQ(status.state, DeviceState::Started);
    EXPECT_TRUE(status.capabilities.SurpriseRemovalOK);  // the bus's answer
    ASSERT_TRUE(simkm::devices::FindDevice(functions[1].pdo, &status));
    EXPECT_EQ(status.state, DeviceState::NoDriver);

    bus->Unplug(port);
    ASSERT_TRUE(simkm::devices::WaitForIdle());
    std::vector<std::string> events = pnptest::EventNames();
    // Only the tail is compared, because the start has left events of its own before it. Unload
    // comes last, once the driver's only device is gone.
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"SURPRISE_REMOVAL", "REMOVE", "Unload"}));
    // The vector is a copy from before the unplug and has to be fetched again.
    functions = bus->Functions(port);
    ASSERT_EQ(functions.size(), 1u);  // the function without a driver waits for the bus
    EXPECT_EQ(functions[0].firstInterface, 3);
    bus->DeletePdos(port);
    EXPECT_TRUE(bus->Functions(port).empty());
    EXPECT_TRUE(simkm::devices::Devices().empty());
}

TEST_F(PnpUsbTest, TheBusGoingAwayRemovesItsStartedFunctions) {
    RegisterFor(u"USB\\VID_1234&PID_5678&MI_03");
    bus->Plug(Unit(u"QX5-0042"));
    ASSERT_TRUE(simkm::devices::WaitForIdle());
    bus.reset();
    // The unload follows the removal on the PnP manager's thread.
    ASSERT_TRUE(simkm::devices::WaitForIdle());
    std::vector<std::string> events = pnptest::EventNames();
    // Keeps end() - 3 below inside the vector.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"SURPRISE_REMOVAL", "REMOVE", "Unload"}));
    EXPECT_TRUE(simkm::devices::Devices().empty());
    EXPECT_TRUE(simkm::pnp::Interfaces(nullptr, false).empty());
}

}  // namespace
