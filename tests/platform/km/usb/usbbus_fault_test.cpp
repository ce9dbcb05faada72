// Injected faults: what they do to matching requests, which requests they
// match, and when they take their turn.
#include "usbtestsupport.h"

namespace usbtest {
namespace {

using simkm::usb::UrbFault;

// Arms faults on the port of a plugged device, sends requests and checks which of them are hit and
// how. A fault has three parts: what it matches (descriptor, URB function or endpoint), when it
// acts (skip and count) and its action. The device is enumerated in SetUp, before a fault is
// armed, so the first match is a request of the test itself. TransferFaultTest adds a selected
// configuration, whose pipe handles the endpoint faults need.
class FaultTest : public OneDeviceTest {
protected:
    void SetUp() override {
        OneDeviceTest::SetUp();
        PlugDevice(0x4444, SimpleConfiguration());
    }
    // The buffer's size is the length asked for. The URB belongs to the caller, who can read the
    // transferred length and URB status afterwards.
    NTSTATUS GetDescriptor(UCHAR type, UCHAR index, Bytes* buffer, URB* urb) {
        BuildGetDescriptor(urb, type, index, 0, buffer->data(), (ULONG)buffer->size());
        return SendUrb(pdo, urb);
    }
    // Sends a class request that succeeds unless a fault catches it. Here 0x81 is the request code
    // and has nothing to do with endpoint 0x81.
    NTSTATUS ClassRequest() {
        UCHAR value = 0;
        URB urb;
        BuildClassOrVendor(&urb, URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0x81, 0x0100, 0, &value, 1);
        return SendUrb(pdo, &urb);
    }
};

TEST_F(FaultTest, TruncatedDeviceDescriptor) {
    UrbFault fault;
    fault.descriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    fault.action = UrbFault::Action::Truncate;
    fault.length = 8;
    bus->InjectFault(port, fault);
    Bytes buffer(18, 0);
    URB urb;
    // Truncation is no error: the request succeeds and only the reported length shows that 8 of
    // the 18 bytes came.
    ASSERT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, &buffer, &urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 8u);
    EXPECT_EQ(buffer[7], 64);  // bMaxPacketSize0 came through
    EXPECT_EQ(buffer[8], 0);   // idVendor did not
}

TEST_F(FaultTest, ConfigurationWhoseSecondReadHasAnotherTotalLength) {
    Bytes other = ConfigBuilder().Interface(0, 0, 0, 0xFF).Build();  // 18 bytes, not what the header said
    UrbFault fault;
    fault.descriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
    // The first matching read, of the 9-byte header, passes untouched. The second one, sized by
    // that header, gets the replacement.
    fault.skip = 1;
    fault.action = UrbFault::Action::ReplaceData;
    fault.data = other;
    bus->InjectFault(port, fault);
    Bytes header(9);
    URB urb;
    ASSERT_EQ(GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, &header, &urb), STATUS_SUCCESS);
    Bytes real = SimpleConfiguration();
    EXPECT_EQ(header, Bytes(real.begin(), real.begin() + 9));
    // Byte 2 is the low byte of the total length, which is enough for a configuration under 256
    // bytes. The read asks for that length but must report the 18 bytes of the replacement.
    Bytes whole(header[2], 0xEE);
    ASSERT_EQ(GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, &whole, &urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, other.size());
    EXPECT_EQ(Bytes(whole.begin(), whole.begin() + other.size()), other);
}

TEST_F(FaultTest, FailingLanguageStringLeavesOtherStringsAlone) {
    device->SetString(3, {4, 3, 'A', 0});
    UrbFault fault;
    fault.descriptorType = USB_STRING_DESCRIPTOR_TYPE;
    fault.descriptorIndex = 0;
    // A count of 0 means no limit, so the repeated read of string 0 fails as well. No action is
    // set, and the default one shows up as a stall with no data.
    fault.count = 0;
    bus->InjectFault(port, fault);
    Bytes buffer(4);
    URB urb;
    EXPECT_EQ(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, &buffer, &urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 0u);
    EXPECT_EQ(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, &buffer, &urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 3, &buffer, &urb), STATUS_SUCCESS);
    EXPECT_EQ(ClassRequest(), STATUS_SUCCESS);  // a descriptor fault never matches other requests
}

// fails has one entry for each request the test sends, true where the fault must act. Its size has
// to match the five rounds of the loop.
struct TurnCase {
    const char* name;
    unsigned skip;
    unsigned count;
    std::vector<bool> fails;  // for five requests in a row
};

class FaultTurnTest : public FaultTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(FaultTurnTest, SkipsThenFailsForItsCount) {
    UrbFault fault;
    fault.urbFunction = URB_FUNCTION_CLASS_INTERFACE;
    fault.skip = GetParam().skip;
    fault.count = GetParam().count;
    bus->InjectFault(port, fault);
    std::vector<bool> fails;
    for (int i = 0; i < 5; ++i) fails.push_back(ClassRequest() != STATUS_SUCCESS);
    EXPECT_EQ(fails, GetParam().fails);
    bus->ClearFaults(port);
    // In the AllAfterTwo row the fault has no limit, so this request succeeds only because
    // ClearFaults removed it. In the other rows the fault was already used up.
    EXPECT_EQ(ClassRequest(), STATUS_SUCCESS);
}

// Skip counts matching requests that pass first, then count says how many fail. SecondAndThird has
// skip 1 and count 2: request 1 passes, 2 and 3 fail, 4 and 5 pass.
INSTANTIATE_TEST_SUITE_P(Turns, FaultTurnTest,
                         ::testing::Values(TurnCase{"First", 0, 1, {true, false, false, false, false}},
                                           TurnCase{"SecondAndThird", 1, 2, {false, true, true, false, false}},
                                           TurnCase{"AllAfterTwo", 2, 0, {false, false, true, true, true}}),
                         [](const ::testing::TestParamInfo<TurnCase>& info) { return std::string(info.param.name); });

class TransferFaultTest : public FaultTest {
protected:
    void SetUp() override {
        FaultTest::SetUp();
        // The configuration is selected before a test arms its fault, so the fault cannot hit the
        // selection. The status is checked first because the pipe handles come from its result.
        selection = Select(pdo);
        ASSERT_EQ(selection->status, STATUS_SUCCESS);
        in = selection->PipeFor(0x81);
        out = selection->PipeFor(0x01);
    }
    void TearDown() override {
        // The selection was made on this PDO, so it is released before the base fixture takes its
        // own state down.
        selection.reset();
        FaultTest::TearDown();
    }
    std::unique_ptr<Selection> selection;
    USBD_PIPE_HANDLE in = nullptr;
    USBD_PIPE_HANDLE out = nullptr;
};

TEST_F(TransferFaultTest, TruncateAndReplaceShapeWhatAReadReturns) {
    UrbFault truncate;
    truncate.endpoint = 0x81;
    truncate.action = UrbFault::Action::Truncate;
    truncate.length = 100;
    bus->InjectFault(port, truncate);
    Bytes buffer(1024, 0);
    URB urb;
    BuildBulk(&urb, in, buffer.data(), 1024, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    ASSERT_EQ(SendUrb(pdo, &urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 100u);
    // Bytes 0 to 99 were delivered, so byte 100 is the first that must still hold its initial
    // zero.
    EXPECT_EQ(buffer[100], 0);

    UrbFault replace;
    replace.endpoint = 0x81;
    replace.action = UrbFault::Action::ReplaceData;
    replace.data = {0xDE, 0xAD};
    bus->InjectFault(port, replace);
    // Taken after the truncated read, so that only the replaced read is measured.
    size_t submits = device->Submits();
    BuildBulk(&urb, in, buffer.data(), 1024, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    ASSERT_EQ(SendUrb(pdo, &urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
    EXPECT_EQ(buffer[0], 0xDE);
    EXPECT_EQ(device->Submits(), submits);  // answered without the device
}

TEST_F(TransferFaultTest, EndpointFaultLeavesOtherEndpointsAlone) {
    UrbFault fault;
    fault.endpoint = 0x81;
    // The fault stays armed throughout. The OUT transfer therefore succeeds because its endpoint
    // does not match, and the IN transfer after it shows that the fault was still active.
    fault.count = 0;
    bus->InjectFault(port, fault);
    Bytes buffer(64);
    URB urb;
    BuildBulk(&urb, out, buffer.data(), 64, 0);
    EXPECT_EQ(SendUrb(pdo, &urb), STATUS_SUCCESS);
    BuildBulk(&urb, in, buffer.data(), 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(SendUrb(pdo, &urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
}

TEST_F(TransferFaultTest, PendHoldsRequestsUntilCancelledAbortedOrUnplugged) {
    UrbFault pend;
    pend.endpoint = 0x81;
    // Two requests are to be held, one ended by cancelling and the other by aborting the pipe.
    pend.count = 2;
    pend.action = UrbFault::Action::Pend;
    bus->InjectFault(port, pend);
    UrbFault pendControl;
    // The control request is matched by its URB function, which keeps this fault apart from the
    // one on endpoint 0x81.
    pendControl.urbFunction = URB_FUNCTION_VENDOR_DEVICE;
    pendControl.action = UrbFault::Action::Pend;
    bus->InjectFault(port, pendControl);

    Bytes buffer(1024);
    AsyncUrb first(pdo), second(pdo), control(pdo);
    BuildBulk(&first.urb, in, buffer.data(), 512, USBD_TRANSFER_DIRECTION_IN);
    BuildBulk(&second.urb, in, buffer.data() + 512, 512, USBD_TRANSFER_DIRECTION_IN);
    BuildClassOrVendor(&control.urb, URB_FUNCTION_VENDOR_DEVICE, 0, 0x22, 0, 0, NULL, 0);
    first.Send();
    second.Send();
    control.Send();

    // Cancelling ends the first request alone; the second stays held until the abort below.
    first.Cancel();
    ASSERT_TRUE(first.Wait());
    EXPECT_EQ(first.status, STATUS_CANCELLED);
    URB abort;
    BuildPipeRequest(&abort, URB_FUNCTION_ABORT_PIPE, in);
    ASSERT_EQ(SendUrb(pdo, &abort), STATUS_SUCCESS);
    // There is no Wait here: once the abort has succeeded, the requests held on that pipe must
    // already be complete.
    EXPECT_TRUE(second.Completed());
    EXPECT_EQ(second.status, STATUS_CANCELLED);
    EXPECT_EQ(device->Submits(), 0u);  // neither reached the device

    // The abort named the IN pipe, so the control request is still held. Unplugging ends it with a
    // status of its own, which tells removal apart from cancellation.
    EXPECT_FALSE(control.Completed());
    bus->Unplug(port);
    ASSERT_TRUE(control.Wait());
    EXPECT_EQ(control.status, STATUS_NO_SUCH_DEVICE);
}

}  // namespace
}  // namespace usbtest
