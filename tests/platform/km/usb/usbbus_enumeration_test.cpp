// Enumeration: function PDOs, hardware IDs, the bus interface and the PnP
// requests a PDO answers.
#include "usbtestsupport.h"

#include "usbview.h"

#include <simkm/debuglog.h>
#include <usbbusif.h>

namespace usbtest {
namespace {

using simkm::usb::PortOptions;
using simkm::usb::Speed;

// Each test plugs a fake device into the bus, looks up the functions the bus made for its port,
// and talks to their PDOs with URBs or PnP requests. The PnP requests go through CallPnp, which
// QueryInterface and SendPnp wrap, and the bus interface is then called directly through its
// function pointers. Teardown has two steps that the tests keep apart: Unplug disconnects the
// device, while the PDOs last until DeletePdos.
class EnumerationTest : public BusTest {};

TEST_F(EnumerationTest, CompositeDeviceGetsOneBusEnumeratedPdoPerFunction) {
    auto device = std::make_shared<FakeDevice>(DeviceDescriptor(0x1A2B, 0x0C3D), CompositeConfiguration());
    auto port = Plug(device);
    auto functions = bus->Functions(port);
    ASSERT_EQ(functions.size(), 2u);
    EXPECT_EQ(functions[0].hardwareId, "USB\\VID_1A2B&PID_0C3D&MI_00");
    // The MI suffix is the number of the function's first interface, not its index: the second
    // function starts at interface 3, so it gets MI_03 and not MI_01.
    EXPECT_EQ(functions[1].hardwareId, "USB\\VID_1A2B&PID_0C3D&MI_03");
    EXPECT_EQ(functions[1].firstInterface, 3);
    EXPECT_EQ(functions[1].interfaceCount, 2);
    EXPECT_EQ(functions[1].functionClass, 1);
    for (const auto& function : functions) {
        EXPECT_EQ(function.pdo->DeviceType, (ULONG)FILE_DEVICE_USB);
        EXPECT_TRUE(function.pdo->Flags & DO_BUS_ENUMERATED_DEVICE);
        EXPECT_FALSE(function.pdo->Flags & DO_DEVICE_INITIALIZING);
    }
    // Enumeration read the device descriptor and the configuration (header, then whole).
    auto setups = device->Setups();
    // Stops the test before the indexing below can run past the end; further requests after the
    // first three are allowed.
    ASSERT_GE(setups.size(), 3u);
    // The high byte of wValue is the descriptor type and the low byte its index, so 0x0100 is
    // device descriptor 0 and 0x0200 is configuration 0. The 9-byte read fetches just the
    // configuration header, whose wTotalLength gives the length for the third request.
    EXPECT_EQ(setups[0].setup.wValue, 0x0100);
    EXPECT_EQ(setups[0].setup.wLength, 18);
    EXPECT_EQ(setups[1].setup.wValue, 0x0200);
    EXPECT_EQ(setups[1].setup.wLength, 9);
    EXPECT_EQ(setups[2].setup.wLength, CompositeConfiguration().size());
}

TEST_F(EnumerationTest, EachFunctionReadsOnlyItsOwnInterfaces) {
    auto device = std::make_shared<FakeDevice>(DeviceDescriptor(1, 2), CompositeConfiguration());
    auto port = Plug(device);
    // The expected bytes come from the splitter itself, so this test checks that each PDO serves
    // its own view, not that the split is right.
    auto views = simkm::usb::SplitConfiguration(CompositeConfiguration());
    EXPECT_EQ(ReadConfiguration(Pdo(port, 0)), views[0].configuration);
    EXPECT_EQ(ReadConfiguration(Pdo(port, 1)), views[1].configuration);
}

TEST_F(EnumerationTest, DeviceWithoutAssociationsIsOneFunctionWithoutInterfaceNumber) {
    auto device = std::make_shared<FakeDevice>(DeviceDescriptor(0x0ABC, 0x0001), SimpleConfiguration());
    auto port = Plug(device);
    auto functions = bus->Functions(port);
    ASSERT_EQ(functions.size(), 1u);
    EXPECT_EQ(functions[0].hardwareId, "USB\\VID_0ABC&PID_0001");
    EXPECT_EQ(ReadConfiguration(functions[0].pdo), SimpleConfiguration());
}

TEST_F(EnumerationTest, MalformedConfigurationIsPresentedRawAndTheBusKeepsWorking) {
    Bytes config = CompositeConfiguration();
    // Offset 17 is the 9-byte configuration header plus the 8-byte interface association. A parser
    // that steps by bLength would never get past a zero there.
    config[9 + 8] = 0;  // the first interface descriptor has bLength 0
    auto device = std::make_shared<FakeDevice>(DeviceDescriptor(1, 2), config);
    auto port = Plug(device);
    ASSERT_EQ(bus->Functions(port).size(), 1u);
    // The buffer has the size of the whole configuration, so the comparison below also proves that
    // the broken byte reaches the caller unchanged.
    Bytes seen(config.size());
    URB urb;
    BuildGetDescriptor(&urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, seen.data(), (ULONG)seen.size());
    ASSERT_EQ(SendUrb(Pdo(port), &urb), STATUS_SUCCESS);
    EXPECT_EQ(seen, config);
}

TEST_F(EnumerationTest, SeveralDevicesEachHaveTheirOwnPort) {
    auto first = std::make_shared<FakeDevice>(DeviceDescriptor(1, 1), SimpleConfiguration());
    auto second = std::make_shared<FakeDevice>(DeviceDescriptor(1, 2), CompositeConfiguration());
    auto a = Plug(first);
    auto b = Plug(second);
    EXPECT_NE(a, b);
    EXPECT_EQ(bus->Ports(), (std::vector<simkm::usb::PortId>{a, b}));
    EXPECT_EQ(bus->Functions(b).size(), 2u);

    bus->Unplug(a);
    EXPECT_TRUE(first->Disconnected());
    EXPECT_FALSE(second->Disconnected());
    EXPECT_EQ(bus->Ports(), (std::vector<simkm::usb::PortId>{b}));
    EXPECT_EQ(bus->Functions(a).size(), 1u);  // the PDO stays until the PnP manager deletes it
    bus->DeletePdos(a);
    EXPECT_TRUE(bus->Functions(a).empty());
}

// --- the bus interface ---

// Sends a PnP request whose stack location fill completes, arriving with preset
// as its status, and waits for it.
template <typename Fill>
NTSTATUS CallPnp(PDEVICE_OBJECT pdo, UCHAR minor, NTSTATUS preset, Fill fill) {
    // The event and the status block live on this stack frame, which is sound only because the
    // function does not return before a pending request has finished.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, pdo, NULL, 0, NULL, &event, &iosb);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // By PnP convention a driver leaves the status alone for a request it does not handle. The
    // preset therefore comes back unchanged in that case, which lets callers tell "ignored" from
    // "answered".
    irp->IoStatus.Status = preset;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = minor;
    fill(stack);
    NTSTATUS status = IoCallDriver(pdo, irp);
    // The I/O manager frees an IRP built this way once it completes, so the final status has to
    // come from iosb and not from the IRP. Without STATUS_PENDING the return value is already
    // final.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = iosb.Status;
    }
    return status;
}

NTSTATUS QueryInterface(PDEVICE_OBJECT pdo, const GUID& guid, USHORT size, USHORT version,
                        USB_BUS_INTERFACE_USBDI_V1* out, NTSTATUS preset = STATUS_NOT_SUPPORTED) {
    // Capturing by reference is fine here because CallPnp runs the lambda before it returns.
    return CallPnp(pdo, IRP_MN_QUERY_INTERFACE, preset, [&](PIO_STACK_LOCATION stack) {
        stack->Parameters.QueryInterface.InterfaceType = &guid;
        stack->Parameters.QueryInterface.Size = size;
        stack->Parameters.QueryInterface.Version = version;
        stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(out);
        stack->Parameters.QueryInterface.InterfaceSpecificData = NULL;
    });
}

NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, NTSTATUS preset) {
    return CallPnp(pdo, minor, preset, [](PIO_STACK_LOCATION) {});
}

struct HighSpeedCase {
    const char* name;
    Speed speed;
    // -1 leaves the answer to the device's speed; 0 and 1 force FALSE and TRUE whatever the speed
    // is.
    int reportsHighSpeed;
    BOOLEAN expected;
};

class BusInterfaceTest : public BusTest, public ::testing::WithParamInterface<HighSpeedCase> {};

TEST_P(BusInterfaceTest, IsDeviceHighSpeedFollowsSpeedAndPortOptions) {
    const HighSpeedCase& c = GetParam();
    PortOptions options;
    options.reportsHighSpeed = c.reportsHighSpeed;
    auto port = Plug(std::make_shared<FakeDevice>(DeviceDescriptor(1, 2), SimpleConfiguration(), c.speed), options);
    USB_BUS_INTERFACE_USBDI_V1 bi{};
    ASSERT_EQ(QueryInterface(Pdo(port), USB_BUS_INTERFACE_USBDI_GUID, sizeof bi, USB_BUSIF_USBDI_VERSION_1, &bi),
              STATUS_SUCCESS);
    EXPECT_EQ(bi.IsDeviceHighSpeed(bi.BusContext), c.expected);
    // A successful query hands out a reference, and this gives it back.
    // BusInterfaceIsFilledAndReferenced shows what happens when it is kept.
    bi.InterfaceDereference(bi.BusContext);
}

// The first three cases follow the speed, with Super counting as high speed too. The last two
// contradict it: a High device with 0 answers FALSE, and a Full device with 1 answers TRUE.
INSTANTIATE_TEST_SUITE_P(Speeds, BusInterfaceTest,
                         ::testing::Values(HighSpeedCase{"Full", Speed::Full, -1, FALSE},
                                           HighSpeedCase{"High", Speed::High, -1, TRUE},
                                           HighSpeedCase{"Super", Speed::Super, -1, TRUE},
                                           HighSpeedCase{"HighReportedFull", Speed::High, 0, FALSE},
                                           HighSpeedCase{"FullReportedHigh", Speed::Full, 1, TRUE}),
                         [](const ::testing::TestParamInfo<HighSpeedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(EnumerationTest, BusInterfaceIsFilledAndReferenced) {
    auto port = Plug(std::make_shared<FakeDevice>(DeviceDescriptor(1, 2), SimpleConfiguration(), Speed::Super));
    USB_BUS_INTERFACE_USBDI_V1 bi{};
    ASSERT_EQ(QueryInterface(Pdo(port), USB_BUS_INTERFACE_USBDI_GUID, sizeof bi, USB_BUSIF_USBDI_VERSION_1, &bi),
              STATUS_SUCCESS);
    EXPECT_EQ(bi.Size, sizeof bi);
    EXPECT_EQ(bi.Version, USB_BUSIF_USBDI_VERSION_1);
    USBD_VERSION_INFORMATION version{};
    ULONG capabilities = 7;
    bi.GetUSBDIVersion(bi.BusContext, &version, &capabilities);
    EXPECT_EQ(version.USBDI_Version, (ULONG)USBDI_VERSION);
    // The version is binary-coded decimal, so 0x0300 means USB 3.0, in line with the Super speed
    // the device was plugged with.
    EXPECT_EQ(version.Supported_USB_Version, 0x0300u);
    ULONG frame1 = 0, frame2 = 0;
    EXPECT_EQ(bi.QueryBusTime(bi.BusContext, &frame1), STATUS_SUCCESS);
    EXPECT_EQ(bi.QueryBusTime(bi.BusContext, &frame2), STATUS_SUCCESS);
    // Both calls can fall within the same frame, so equal values are allowed.
    EXPECT_GE(frame2, frame1);
    EXPECT_EQ(bi.QueryBusTime(bi.BusContext, NULL), STATUS_INVALID_PARAMETER);
    URB urb{};
    urb.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    urb.UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    ASSERT_EQ(SendUrb(Pdo(port), &urb), STATUS_SUCCESS);
    // A third reading closes the bracket: the frame number from the URB must lie between frame2,
    // taken before it, and frame3, taken after it.
    ULONG frame3 = 0;
    bi.QueryBusTime(bi.BusContext, &frame3);
    EXPECT_GE(urb.UrbGetCurrentFrameNumber.FrameNumber, frame2);  // the same clock as the bus interface
    EXPECT_LE(urb.UrbGetCurrentFrameNumber.FrameNumber, frame3);
    EXPECT_EQ(bi.SubmitIsoOutUrb(bi.BusContext, NULL), STATUS_NOT_SUPPORTED);

    // Handed out referenced: a PDO deleted while the reference is held says so.
    simkm::debuglog::Clear();
    // InterfaceDereference is left out on purpose, so one reference is still held at this point.
    // Clearing the log first makes sure that the message found comes from this deletion.
    bus->DeletePdos(port);
    EXPECT_TRUE(simkm::debuglog::Contains("1 bus interface references"));
}

TEST_F(EnumerationTest, QueryInterfaceRefusesSmallOrOldRequestsAndLeavesOtherInterfacesAlone) {
    auto port = Plug(std::make_shared<FakeDevice>(DeviceDescriptor(1, 2), SimpleConfiguration()));
    USB_BUS_INTERFACE_USBDI_V1 bi{};
    // Each of the two refusals has one thing wrong: here the size is that of the V0 structure
    // while the version is right, and next the size is right while the version is 0.
    EXPECT_EQ(QueryInterface(Pdo(port), USB_BUS_INTERFACE_USBDI_GUID, sizeof(USB_BUS_INTERFACE_USBDI_V0),
                             USB_BUSIF_USBDI_VERSION_1, &bi),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(QueryInterface(Pdo(port), USB_BUS_INTERFACE_USBDI_GUID, sizeof bi, USB_BUSIF_USBDI_VERSION_0, &bi),
              STATUS_NOT_SUPPORTED);
    const GUID other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    // The preset differs from the STATUS_NOT_SUPPORTED of the refusals above, so a bus that
    // refused an unknown GUID instead of passing it over would be noticed.
    EXPECT_EQ(QueryInterface(Pdo(port), other, sizeof bi, 1, &bi, STATUS_NOT_IMPLEMENTED), STATUS_NOT_IMPLEMENTED);
    // The structure started zeroed, so a null context after three failed queries shows that none
    // of them filled it in.
    EXPECT_EQ(bi.BusContext, nullptr);
}

TEST_F(EnumerationTest, PnpStateChangesSucceedAndOtherMinorsKeepTheirStatus) {
    auto port = Plug(std::make_shared<FakeDevice>(DeviceDescriptor(1, 2), SimpleConfiguration()));
    // The preset is a failure code, so success can only have been set by the bus. The PDO must
    // also outlive IRP_MN_REMOVE_DEVICE, since the requests after the loop still go to it. The
    // cast makes minor print as a number rather than a character.
    for (UCHAR minor : {IRP_MN_START_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE})
        EXPECT_EQ(SendPnp(Pdo(port), minor, STATUS_NOT_SUPPORTED), STATUS_SUCCESS) << (int)minor;
    // One failing and one succeeding preset, both returned as sent, show that the status is passed
    // through and not replaced by a fixed value.
    EXPECT_EQ(SendPnp(Pdo(port), IRP_MN_QUERY_DEVICE_RELATIONS, STATUS_NOT_SUPPORTED), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(SendPnp(Pdo(port), IRP_MN_QUERY_RESOURCES, STATUS_SUCCESS), STATUS_SUCCESS);
}

}  // namespace
}  // namespace usbtest
