// Select configuration and select interface on a composite device.
#include "usbtestsupport.h"

#include <cstring>

namespace usbtest {
namespace {

// Checks how the bus driver selects configurations and interfaces for a composite device whose two
// functions, audio and MIDI, share one configuration. The fixture plugs in a fake device and keeps
// one device object per function; tests send URBs to either and compare the reply with the
// requests the fake device recorded. Pipe handles come out of a selection and are then used in
// bulk transfers, so a test selects first and transfers later. Since both functions act on the
// same device, the order in which they select and unconfigure decides which requests reach it.
class ConfigTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        device = std::make_shared<FakeDevice>(DeviceDescriptor(0x1111, 0x2222), CompositeConfiguration());
        port = Plug(device);
        audio = Pdo(port, 0);
        midi = Pdo(port, 1);
        // A fatal failure in SetUp makes the test framework skip the test body, so the tests can
        // use midi unchecked.
        ASSERT_NE(midi, nullptr);
    }
    // The standard requests (bRequest) the device has heard since enumeration.
    std::vector<USB_DEFAULT_PIPE_SETUP_PACKET> StandardRequestsAfterEnumeration() {
        std::vector<USB_DEFAULT_PIPE_SETUP_PACKET> result;
        // Enumeration is filtered out by request code, not by time: a descriptor read later in a
        // test is dropped too, while every other request is kept in the order it arrived.
        for (const auto& seen : device->Setups())
            if (seen.setup.bRequest != USB_REQUEST_GET_DESCRIPTOR) result.push_back(seen.setup);
        return result;
    }
    // A select-interface URB sized exactly as a driver sizes it.
    struct SelectInterfaceUrb {
        // The buffer is no larger than the size macro asks for. With 0 pipes that is less than the
        // full structure, so a write to a pipe entry would land outside the vector.
        explicit SelectInterfaceUrb(size_t pipes) : bytes(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes)) {}
        // The pointer stays valid as long as this object lives and bytes is not resized.
        PURB urb() { return reinterpret_cast<PURB>(bytes.data()); }
        std::vector<UCHAR> bytes;
    };
    // Builds and sends one request. The outcome goes to status, while the returned object owns the
    // URB, so a caller that wants to read the pipes back has to keep it.
    std::unique_ptr<SelectInterfaceUrb> SelectInterface(PDEVICE_OBJECT pdo, USBD_CONFIGURATION_HANDLE handle,
                                                        UCHAR number, UCHAR alternate, size_t pipes, NTSTATUS* status) {
        auto select = std::make_unique<SelectInterfaceUrb>(pipes);
        UsbBuildSelectInterfaceRequest(select->urb(), (USHORT)select->bytes.size(), handle, number, alternate);
        *status = SendUrb(pdo, select->urb());
        return select;
    }
    std::shared_ptr<FakeDevice> device;
    simkm::usb::PortId port = 0;
    PDEVICE_OBJECT audio = nullptr;
    PDEVICE_OBJECT midi = nullptr;
};

TEST_F(ConfigTest, SelectionFillsInterfacesAndPipesAndConfiguresTheDeviceOnce) {
    auto midiSelection = Select(midi);
    ASSERT_EQ(midiSelection->status, STATUS_SUCCESS);
    EXPECT_NE(midiSelection->urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    // The MIDI function owns interfaces 3 and 4; the pipes are on 4, and 3 has none.
    PUSBD_INTERFACE_INFORMATION streaming = midiSelection->Interface(4);
    ASSERT_NE(streaming, nullptr);
    EXPECT_EQ(streaming->Class, 1);
    EXPECT_EQ(streaming->SubClass, 3);
    EXPECT_NE(streaming->InterfaceHandle, nullptr);
    ASSERT_EQ(streaming->NumberOfPipes, 2u);
    const USBD_PIPE_INFORMATION& out = streaming->Pipes[0];
    // Bit 7 of an endpoint address is the direction: 0x02 is OUT on endpoint 2, 0x82 would be IN.
    EXPECT_EQ(out.EndpointAddress, 0x02);
    EXPECT_EQ(out.MaximumPacketSize, 512);
    EXPECT_EQ(out.PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(out.MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    EXPECT_NE(out.PipeHandle, nullptr);
    // Two pipes of one interface must be distinguishable by handle alone, since a transfer names
    // its pipe by nothing else.
    EXPECT_NE(out.PipeHandle, streaming->Pipes[1].PipeHandle);
    EXPECT_EQ(midiSelection->Interface(3)->NumberOfPipes, 0u);

    // The second function shares the configuration: no second SET_CONFIGURATION.
    auto audioSelection = Select(audio);
    ASSERT_EQ(audioSelection->status, STATUS_SUCCESS);
    EXPECT_EQ(audioSelection->Interface(1)->NumberOfPipes, 0u);  // alternate 0 has no endpoints
    auto requests = StandardRequestsAfterEnumeration();
    // Two selections have succeeded by now, yet one request was recorded.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bRequest, USB_REQUEST_SET_CONFIGURATION);
    EXPECT_EQ(requests[0].wValue, 1);
}

TEST_F(ConfigTest, ListedAlternateSettingIsSetOnTheDevice) {
    // The pair asks for alternate 1 of interface 2.
    auto selection = Select(audio, {{2, 1}});
    ASSERT_EQ(selection->status, STATUS_SUCCESS);
    auto requests = StandardRequestsAfterEnumeration();
    // SET_CONFIGURATION comes first, then one SET_INTERFACE for the alternate asked for. Selecting
    // this function with its default alternates produces no SET_INTERFACE at all.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].bRequest, USB_REQUEST_SET_INTERFACE);
    EXPECT_EQ(requests[1].bmRequestType, BMREQUEST_TO_INTERFACE);
    // SET_INTERFACE carries the interface number in wIndex and the alternate setting in wValue.
    EXPECT_EQ(requests[1].wIndex, 2);
    EXPECT_EQ(requests[1].wValue, 1);
    ASSERT_EQ(selection->Interface(2)->NumberOfPipes, 1u);
    EXPECT_EQ(selection->Interface(2)->Pipes[0].EndpointAddress, 0x81);
}

TEST_F(ConfigTest, BadInterfaceEntriesAreRefusedBeforeTheDeviceHearsAnything) {
    // The descriptor pointers below point into these bytes, so config has to outlive them.
    Bytes config = ReadConfiguration(audio);
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    // The entry with a null descriptor ends the list.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{USBD_ParseConfigurationDescriptor(descriptor, 1, 0), nullptr},
                                         {nullptr, nullptr}};
    // Allocates the URB, which the test frees at the end, and points list[0].Interface at the
    // entry inside it. Writing through the list below therefore edits the URB itself, and the same
    // URB is sent four times with a different defect.
    PURB urb = USBD_CreateConfigurationRequestEx(descriptor, list);
    ASSERT_NE(urb, nullptr);

    list[0].Interface->AlternateSetting = 7;  // no such alternate
    EXPECT_EQ(SendUrb(audio, urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);

    list[0].Interface->AlternateSetting = 1;  // has one endpoint, but the entry has no room for a pipe
    list[0].Interface->Length = GET_USBD_INTERFACE_SIZE(0);
    // The total length shrinks along with the entry, so the two agree and the missing pipe slot is
    // the defect left to find.
    urb->UrbHeader.Length =
        (USHORT)(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) + GET_USBD_INTERFACE_SIZE(0));
    EXPECT_EQ(SendUrb(audio, urb), STATUS_INVALID_PARAMETER);

    // 0xFFF0 is 65520 bytes, far beyond the URB length set above. The check must come before the
    // entry is used to find a next one.
    list[0].Interface->Length = 0xFFF0;  // runs past the URB
    EXPECT_EQ(SendUrb(audio, urb), STATUS_INVALID_PARAMETER);

    list[0].Interface->InterfaceNumber = 4;  // belongs to the other function
    list[0].Interface->AlternateSetting = 0;
    // Alternate and length are put back to consistent values, which leaves the interface's owner
    // as the reason to refuse.
    list[0].Interface->Length = GET_USBD_INTERFACE_SIZE(0);
    EXPECT_EQ(SendUrb(audio, urb), STATUS_INVALID_PARAMETER);
    // All four refusals happened on the host side; not even a SET_CONFIGURATION went out.
    EXPECT_TRUE(StandardRequestsAfterEnumeration().empty());
    ExFreePool(urb);
}

TEST_F(ConfigTest, SelectInterfaceCancelsTransfersOnTheOldPipesAndInvalidatesThem) {
    auto selection = Select(audio, {{2, 1}});
    ASSERT_EQ(selection->status, STATUS_SUCCESS);
    // Remembered across the interface change to show later that the handle has gone stale.
    USBD_PIPE_HANDLE oldPipe = selection->PipeFor(0x81);
    USBD_CONFIGURATION_HANDLE handle = selection->urb->UrbSelectConfiguration.ConfigurationHandle;
    device->SetTransferMode(true);
    Bytes buffer(1024);
    // Declared after buffer and so destroyed before it, which keeps the memory alive for as long
    // as the request object exists.
    AsyncUrb pending(audio);
    BuildBulk(&pending.urb, oldPipe, buffer.data(), 1024, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    pending.Send();

    // Back to alternate 0, which has no endpoints: the URB a driver builds for it is
    // shorter than _URB_SELECT_INTERFACE, and nothing may be written past it.
    NTSTATUS status;
    auto zero = SelectInterface(audio, handle, 2, 0, 0, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // The transfer ends on its own path, so its results may be read only after this wait.
    ASSERT_TRUE(pending.Wait());
    // Cancellation shows at both levels: in the status of the request and in the URB header.
    EXPECT_EQ(pending.status, STATUS_CANCELLED);
    EXPECT_EQ(pending.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(zero->urb()->UrbSelectInterface.Interface.NumberOfPipes, 0u);
    auto requests = StandardRequestsAfterEnumeration();
    EXPECT_EQ(requests.back().bRequest, USB_REQUEST_SET_INTERFACE);
    EXPECT_EQ(requests.back().wValue, 0);

    URB urb;
    BuildBulk(&urb, oldPipe, buffer.data(), 1024, USBD_TRANSFER_DIRECTION_IN);
    // The handle was valid before the switch to alternate 0; now it is refused as unknown.
    EXPECT_EQ(SendUrb(audio, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);

    // And to alternate 1 again: a new pipe handle for the same endpoint.
    auto one = SelectInterface(audio, handle, 2, 1, 1, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    const USBD_PIPE_INFORMATION& pipe = one->urb()->UrbSelectInterface.Interface.Pipes[0];
    EXPECT_EQ(pipe.EndpointAddress, 0x81);
    // The endpoint is the same but the handle is not, so a driver holding the old one does not
    // regain access by accident.
    EXPECT_NE(pipe.PipeHandle, oldPipe);
}

TEST_F(ConfigTest, SelectInterfaceChecksHandleInterfaceAndRoomForPipes) {
    auto selection = Select(audio);
    ASSERT_EQ(selection->status, STATUS_SUCCESS);
    USBD_CONFIGURATION_HANDLE handle = selection->urb->UrbSelectConfiguration.ConfigurationHandle;
    NTSTATUS status;
    SelectInterface(audio, handle, 2, 1, 0, &status);  // alternate 1 has a pipe, the URB has no room
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    // Room for two pipes matches what interface 4 needs, so its belonging to the other function is
    // what gets the request refused.
    SelectInterface(audio, handle, 4, 0, 2, &status);  // the MIDI function's interface
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    // Interface, alternate and pipe count are all valid here; the invented configuration handle is
    // the one wrong argument.
    SelectInterface(audio, reinterpret_cast<USBD_CONFIGURATION_HANDLE>(0x77), 2, 1, 1, &status);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StandardRequestsAfterEnumeration().size(), 1u);  // only the SET_CONFIGURATION
}

TEST_F(ConfigTest, PipeHandlesBelongToTheirFunction) {
    auto midiSelection = Select(midi);
    auto audioSelection = Select(audio);
    ASSERT_EQ(midiSelection->status, STATUS_SUCCESS);
    Bytes buffer(64);
    URB urb;
    // The handle is live and the direction fits endpoint 0x82. The mismatch is that it was issued
    // to MIDI and is sent through audio.
    BuildBulk(&urb, midiSelection->PipeFor(0x82), buffer.data(), 64, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(SendUrb(audio, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(ConfigTest, UnconfiguringTheLastFunctionUnconfiguresTheDevice) {
    auto midiSelection = Select(midi);
    auto audioSelection = Select(audio);
    URB urb{};
    // A null descriptor in a select-configuration request means unconfigure.
    UsbBuildSelectConfigurationRequest(&urb, (USHORT)sizeof(struct _URB_SELECT_CONFIGURATION), NULL);
    ASSERT_EQ(SendUrb(midi, &urb), STATUS_SUCCESS);
    EXPECT_EQ(StandardRequestsAfterEnumeration().size(), 1u);  // audio still uses the configuration

    Bytes buffer(64);
    URB bulk;
    BuildBulk(&bulk, midiSelection->PipeFor(0x82), buffer.data(), 64, USBD_TRANSFER_DIRECTION_IN);
    // The device is still configured for audio, yet the MIDI pipes stop working as soon as their
    // own function gives up the configuration.
    EXPECT_EQ(SendUrb(midi, &bulk), STATUS_INVALID_PARAMETER);

    UsbBuildSelectConfigurationRequest(&urb, (USHORT)sizeof(struct _URB_SELECT_CONFIGURATION), NULL);
    ASSERT_EQ(SendUrb(audio, &urb), STATUS_SUCCESS);
    auto requests = StandardRequestsAfterEnumeration();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].bRequest, USB_REQUEST_SET_CONFIGURATION);
    // Configuration value 0 returns a USB device to its unconfigured state. It is sent once the
    // last user has gone.
    EXPECT_EQ(requests[1].wValue, 0);
}

TEST_F(ConfigTest, FailedSelectionLeavesTheDeviceUnconfiguredAndCanBeRetried) {
    simkm::usb::UrbFault fault;
    // Limits the fault to select-configuration requests on this port.
    fault.urbFunction = URB_FUNCTION_SELECT_CONFIGURATION;
    fault.usbdStatus = USBD_STATUS_SET_CONFIG_FAILED;
    bus->InjectFault(port, fault);
    auto selection = Select(audio);
    EXPECT_EQ(selection->status, STATUS_UNSUCCESSFUL);
    // The request status is a general failure; the cause is found in the URB header.
    EXPECT_EQ(selection->urb->UrbHeader.Status, USBD_STATUS_SET_CONFIG_FAILED);
    // The injected failure takes the place of the request, so the device heard nothing and the
    // retry starts from a clean state.
    EXPECT_TRUE(StandardRequestsAfterEnumeration().empty());
    // The fault was spent; the next attempt configures.
    auto again = Select(audio);
    EXPECT_EQ(again->status, STATUS_SUCCESS);
    EXPECT_EQ(StandardRequestsAfterEnumeration().size(), 1u);
}

}  // namespace
}  // namespace usbtest
