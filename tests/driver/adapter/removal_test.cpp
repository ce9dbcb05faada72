// A unit pulled out: after its start, the surprise removal stops the
// adapter's clients for good; without an adapter in the extension it goes to
// PortCls only; during its start, the start fails and leaves nothing behind.
#include "drivermachine.h"
#include "adaptercommon_testpeer.h"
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
        EXPECT_TRUE(AdapterPeer(adapter).IsSurpriseRemoved());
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

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is the test's again
}

// Sends a PnP request to the top of the device's stack and waits for its status.
NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor) {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -60LL * 1000 * 1000 * 10;
    NTSTATUS status = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_SUCCESS) status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// A device whose extension holds no adapter, as before its start completed:
// the surprise removal goes to PortCls alone, which takes the filter away,
// and the adapter is not told. With the adapter back, the unplug's own
// surprise removal reaches it.
TEST(RemovalTest, SurpriseRemovalWithoutAnAdapterGoesToPortClsOnly) {
    DriverMachine machine;
    machine.Plug(WithSerial(1));  // keeps the driver loaded while the client holds the adapter
    auto port = machine.Plug(WithSerial(3));
    PDEVICE_OBJECT pdo = machine.Pdo(port);
    std::u16string instance = simkm::pnp::InstanceIdOf(pdo);
    CAdapterCommon* adapter = DriverMachine::Adapter(pdo);
    ASSERT_NE(adapter, nullptr);
    ASSERT_TRUE(HasInterfaces(instance));
    PDEVICE_OBJECT fdo = DriverMachine::Fdo(pdo);
    auto* extension = static_cast<DeviceExtension*>(fdo->DeviceExtension);
    TestClient client(adapter);  // with a read the adapter would cancel
    {
        extension->Adapter = nullptr;
        EXPECT_EQ(SendPnp(fdo, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
        extension->Adapter = adapter;
    }
    EXPECT_FALSE(HasInterfaces(instance));
    EXPECT_FALSE(AdapterPeer(adapter).IsSurpriseRemoved());
    EXPECT_EQ(client.ReadStatus(), STATUS_PENDING);

    machine.Unplug(port);
    EXPECT_TRUE(AdapterPeer(adapter).IsSurpriseRemoved());
    EXPECT_EQ(client.ReadStatus(), STATUS_CANCELLED);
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
