// A unit pulled out: after its start, the surprise removal stops the
// adapter's clients for good; during its start, the start fails and leaves
// nothing behind.
#include "drivermachine.h"
#include "testclient.h"

#include <simkm/debuglog.h>

#include <chrono>
#include <future>

namespace {

using namespace adaptertest;

bool HasInterfaces(const std::u16string& instance) {
    for (const auto& i : simkm::pnp::Interfaces(nullptr, true))
        if (i.instanceId == instance) return true;
    return false;
}

TEST(RemovalTest, SurpriseRemovalAfterTheStartEndsTheClientsForGood) {
    DriverMachine machine;
    auto staying = machine.Plug(WithSerial(1));  // keeps the driver loaded
    auto pulled = machine.Plug(WithSerial(2));
    PDEVICE_OBJECT pdo = machine.Pdo(pulled);
    std::u16string instance = simkm::pnp::InstanceIdOf(pdo);
    CAdapterCommon* adapter = DriverMachine::Adapter(pdo);
    ASSERT_NE(adapter, nullptr);
    {
        // An open client keeps the adapter beyond the device's removal.
        TestClient client(adapter);
        machine.Unplug(pulled);

        EXPECT_FALSE(HasInterfaces(instance));
        EXPECT_TRUE(adapter->IsSurpriseRemoved());
        EXPECT_EQ(client.ReadStatus(), STATUS_CANCELLED);
        EXPECT_EQ(adapter->Start(), STATUS_DELETE_PENDING);
        EXPECT_EQ(adapter->Stop(), STATUS_DELETE_PENDING);
        EXPECT_EQ(adapter->GetWaveMiniport(), nullptr);  // the filter went with the device
        // The staying unit's two adapters and two miniports, and the kept adapter.
        EXPECT_EQ(simkm::pool::OutstandingAllocations("PcCr"), 5u);
    }
    // The client's close let the last adapter of the pulled unit go.
    EXPECT_EQ(simkm::pool::OutstandingAllocations("PcCr"), 4u);
    EXPECT_EQ(DriverMachine::StateOf(machine.Pdo(staying)), DeviceState::Started);
}

TEST(RemovalTest, SurpriseRemovalDuringTheStartLeavesNothing) {
    DriverMachine machine;
    UnitConfig config = WithSerial(5);
    config.midiFunction = false;
    auto first = machine.Plug(config);
    std::u16string instance = simkm::pnp::InstanceIdOf(machine.Pdo(first));
    machine.Unplug(first);
    ASSERT_FALSE(simkm::devices::DriverLoaded(qtr5tools::kAudioDriverService));

    // Pulled out while the adapter publishes its clock sources, in the middle of its start.
    simkm::registry::KeyRef properties;
    ASSERT_EQ(simkm::registry::OpenKey(
                  nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance + u"\\Properties",
                  &properties),
              STATUS_SUCCESS);
    std::promise<simkm::usb::PortId> plugged;
    std::shared_future<simkm::usb::PortId> port = plugged.get_future().share();
    std::promise<bool> pulledDuringStart;
    simkm::registry::Watch(properties, false, simkm::registry::kNotifyLastSet, [&](NTSTATUS status) {
        bool pulled = false;
        if (status == STATUS_SUCCESS && port.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
            machine.UsbBus().Unplug(port.get());
            pulled = true;
        }
        pulledDuringStart.set_value(pulled);
    });
    simkm::debuglog::Clear();
    simkm::usb::PortId second = machine.UsbBus().Plug(qtr5sim::MakeUnit(config));
    plugged.set_value(second);
    ASSERT_TRUE(pulledDuringStart.get_future().get());
    ASSERT_TRUE(simkm::devices::WaitForIdle());

    for (const auto& d : simkm::devices::Devices()) {
        EXPECT_NE(d.state, DeviceState::Started) << Narrow(d.instanceId);
    }
    EXPECT_FALSE(HasInterfaces(instance));
    machine.UsbBus().DeletePdos(second);
    ASSERT_TRUE(simkm::devices::WaitForIdle());
    // The failed start gave back what it took, and the driver unloaded clean.
    EXPECT_FALSE(simkm::devices::DriverLoaded(qtr5tools::kAudioDriverService));
    EXPECT_EQ(simkm::debuglog::Count("UsbAudio!DriverUnload"), 1u);
    for (const std::string& tag : qtr5tools::AudioDriverPoolTags()) {
        EXPECT_EQ(simkm::pool::OutstandingAllocations(tag.c_str()), 0u) << tag;
    }
}

}  // namespace
