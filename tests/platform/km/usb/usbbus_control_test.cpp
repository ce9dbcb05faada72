// Requests on the default pipe: descriptors, class and vendor requests, the
// standard requests the bus builds, raw control transfers and URB validation.
#include "usbtestsupport.h"

#include <cstring>

namespace usbtest {
namespace {

// Sends requests for the default pipe through the bus and checks the setup packet the fake device
// recorded, the data moved, and the status at both levels, the request's and the URB header's.
// Most groups are tables: a row builds or describes a URB and names the expected packet or error,
// and one test body runs all its rows. The fixture plugs in a fresh composite device per test, and
// enumeration has already left setups in its record. Tests therefore look at the last setup, or
// compare the number of setups before and after.
class ControlTest : public OneDeviceTest {
protected:
    void SetUp() override {
        OneDeviceTest::SetUp();
        PlugDevice(0x2222, CompositeConfiguration());
        ASSERT_NE(pdo, nullptr);
    }
    // Returns the newest setup, or a zeroed one if there is none, so a comparison fails instead of
    // reading an empty list. Call it straight after the request under test, as any later request
    // takes its place.
    SetupSeen LastSetup() {
        auto setups = device->Setups();
        return setups.empty() ? SetupSeen{} : setups.back();
    }
};

// The packet is eight bytes with no padding, so a byte comparison covers exactly its fields.
bool SameSetup(const USB_DEFAULT_PIPE_SETUP_PACKET& a, const USB_DEFAULT_PIPE_SETUP_PACKET& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// Text for failure messages: request type, request, value and index in hex, then the length in
// decimal. The longest result is 23 characters, well inside the buffer.
std::string Describe(const USB_DEFAULT_PIPE_SETUP_PACKET& s) {
    char text[80];
    snprintf(text, sizeof text, "{%02X %02X %04X %04X %u}", s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength);
    return text;
}

// One class or vendor request: the URB function, flags and extra bits that go in, and the first
// setup byte that must come out.
struct ClassCase {
    const char* name;
    USHORT function;
    ULONG flags;
    UCHAR reservedBits;
    // Bit 7 is the direction, bits 5 and 6 the type (0x20 class, 0x40 vendor), the low bits the
    // recipient (0 device, 1 interface, 2 endpoint, 3 other). A class request to an interface,
    // inbound, is 0x80 + 0x20 + 0x01 = 0xA1.
    UCHAR expectedRequestType;
};

class ClassRequestTest : public ControlTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ClassRequestTest, DeviceSeesTheComposedSetupPacketAndData) {
    const ClassCase& c = GetParam();
    device->SetClassAnswer({0x44, 0xAC, 0, 0});
    // For an inbound row these bytes must be overwritten by the answer; for an outbound row they
    // are what the device has to receive.
    Bytes data = {1, 2, 3, 4};
    URB urb;
    BuildClassOrVendor(&urb, c.function, c.flags, 0x01, 0x0100, 0x2900, data.data(), 4);
    urb.UrbControlVendorClassRequest.RequestTypeReservedBits = c.reservedBits;
    ASSERT_EQ(SendUrb(pdo, &urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
    // The field is both input and output: the requested length before the call, the number of
    // bytes moved after it.
    EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 4u);

    SetupSeen seen = LastSetup();
    // The length in the packet is the URB's transfer length; the other values are passed on as
    // given to the builder.
    USB_DEFAULT_PIPE_SETUP_PACKET expected = {c.expectedRequestType, 0x01, 0x0100, 0x2900, 4};
    EXPECT_TRUE(SameSetup(seen.setup, expected)) << Describe(seen.setup);
    // Data is checked at the end where it arrives: the caller's buffer for IN, the device's record
    // for OUT.
    if (c.flags & USBD_TRANSFER_DIRECTION_IN)
        EXPECT_EQ(data, (Bytes{0x44, 0xAC, 0, 0}));
    else
        EXPECT_EQ(seen.data, (Bytes{1, 2, 3, 4}));

    // The bus keeps its own record per port, which must agree with what the device saw.
    auto log = bus->UrbLog(port);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().function, 0u);
    EXPECT_EQ(log.back().urbFunction, c.function);
    EXPECT_EQ(log.back().urbLength, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    EXPECT_TRUE(SameSetup(log.back().setup, expected));
    EXPECT_EQ(log.back().actualLength, 4u);
    EXPECT_EQ(log.back().status, STATUS_SUCCESS);
}

// The rows cover the four recipients for both class and vendor requests, with the direction
// varying between them. The last one shows that reserved bits are merged into the computed byte:
// 0xC0 with 0x04 gives 0xC4.
INSTANTIATE_TEST_SUITE_P(
    Functions, ClassRequestTest,
    ::testing::Values(
        ClassCase{"ClassInterfaceIn", URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0, 0xA1},
        ClassCase{"ClassInterfaceOut", URB_FUNCTION_CLASS_INTERFACE, 0, 0, 0x21},
        ClassCase{"ClassDeviceIn", URB_FUNCTION_CLASS_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0, 0xA0},
        ClassCase{"ClassEndpointOut", URB_FUNCTION_CLASS_ENDPOINT, 0, 0, 0x22},
        ClassCase{"ClassOtherIn", URB_FUNCTION_CLASS_OTHER, USBD_TRANSFER_DIRECTION_IN, 0, 0xA3},
        ClassCase{"VendorDeviceOut", URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x40},
        ClassCase{"VendorInterfaceIn", URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0, 0xC1},
        ClassCase{"VendorEndpointIn", URB_FUNCTION_VENDOR_ENDPOINT, USBD_TRANSFER_DIRECTION_IN, 0, 0xC2},
        ClassCase{"VendorOtherOut", URB_FUNCTION_VENDOR_OTHER, 0, 0, 0x43},
        ClassCase{"ReservedBitsAdded", URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0x04, 0xC4}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

// One way of treating an answer shorter than requested: the bus mode, the extra transfer flag, and
// the two status values expected.
struct ShortCase {
    const char* name;
    bool strict;
    ULONG flags;
    USBD_STATUS usbdStatus;
    NTSTATUS status;
};

class ShortControlTest : public ControlTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortControlTest, ShortInAnswerSucceedsUnlessStrictAndNotAllowed) {
    const ShortCase& c = GetParam();
    // Switches whether the bus treats a short inbound answer as an error unless the URB allows it.
    bus->SetStrictShortTransfers(c.strict);
    device->SetClassAnswer(Bytes(14, 0x5A));  // a range with one subrange, asked for 16 bytes
    Bytes data(16, 0);
    URB urb;
    BuildClassOrVendor(&urb, URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN | c.flags, 0x02, 0x0100, 0x2500,
                       data.data(), 16);
    EXPECT_EQ(SendUrb(pdo, &urb), c.status);
    EXPECT_EQ(urb.UrbHeader.Status, c.usbdStatus);
    // Holds in every row, the failing one included: a short transfer reported as an error still
    // delivers its bytes and their count.
    EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 14u);
    // Index 13 is the last byte delivered and index 14 the first that must stay zero.
    EXPECT_EQ(data[13], 0x5A);
    EXPECT_EQ(data[14], 0);
}

// Strict mode alone turns the short answer into an error; adding USBD_SHORT_TRANSFER_OK makes it
// succeed again.
INSTANTIATE_TEST_SUITE_P(
    Modes, ShortControlTest,
    ::testing::Values(ShortCase{"Lenient", false, 0, USBD_STATUS_SUCCESS, STATUS_SUCCESS},
                      ShortCase{"Strict", true, 0, USBD_STATUS_ERROR_SHORT_TRANSFER, STATUS_UNSUCCESSFUL},
                      ShortCase{"StrictButAllowed", true, USBD_SHORT_TRANSFER_OK, USBD_STATUS_SUCCESS, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

TEST_F(ControlTest, RefusedRequestIsAStall) {
    // Selects by request code, so the number has to match the request built below.
    device->StallRequest(0x01);
    UCHAR value = 0;
    URB urb;
    BuildClassOrVendor(&urb, URB_FUNCTION_CLASS_INTERFACE, 0, 0x01, 0x0100, 0x2900, &value, 1);
    // The request status tells no more than that it failed. That the device stalled is seen from
    // the URB header.
    EXPECT_EQ(SendUrb(pdo, &urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
}

TEST_F(ControlTest, DataGoesThroughTheMdlWhenThereIsNoBuffer) {
    device->SetClassAnswer({9, 8, 7, 6});
    // MmBuildMdlForNonPagedPool requires nonpaged memory, so a vector's storage would not do here.
    auto* memory = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 16, 'tseT'));
    memset(memory, 0, 16);
    // The MDL describes 4 of the 16 bytes allocated. The second transfer asks for 8, which the
    // memory could hold but the MDL does not cover.
    PMDL mdl = IoAllocateMdl(memory, 4, FALSE, FALSE, NULL);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    URB urb;
    // The buffer pointer is null, which leaves the MDL as the one description of where the data
    // goes.
    BuildClassOrVendor(&urb, URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0x10, 0, 0, NULL, 4);
    urb.UrbControlVendorClassRequest.TransferBufferMDL = mdl;
    EXPECT_EQ(SendUrb(pdo, &urb), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(memory, memory + 4), (Bytes{9, 8, 7, 6}));

    // An MDL shorter than the transfer is refused before the device hears of it.
    size_t before = device->Setups().size();
    BuildClassOrVendor(&urb, URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0x10, 0, 0, NULL, 8);
    urb.UrbControlVendorClassRequest.TransferBufferMDL = mdl;
    EXPECT_EQ(SendUrb(pdo, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    // The device's record has not grown, so the length was compared with the MDL before anything
    // was sent.
    EXPECT_EQ(device->Setups().size(), before);
    // The MDL goes first because it describes the pool block, which is freed next with the tag it
    // was allocated under.
    IoFreeMdl(mdl);
    ExFreePoolWithTag(memory, 'tseT');
}

TEST_F(ControlTest, ControlTransferPutsTheCallersSetupPacketOnTheWire) {
    device->SetClassAnswer({1, 2, 3, 4, 5, 6, 7, 8});
    Bytes data(6, 0);
    // Zeroed because the fields are filled in by hand; the pipe handle and the MDL pointer stay
    // null.
    URB urb{};
    urb.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
    urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_TRANSFER);
    // The default-pipe flag is what allows the null pipe handle.
    urb.UrbControlTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_DEFAULT_PIPE_TRANSFER;
    urb.UrbControlTransfer.TransferBuffer = data.data();
    urb.UrbControlTransfer.TransferBufferLength = (ULONG)data.size();
    // An inbound vendor request to the device. Its length of 6 matches the buffer, while the
    // prepared answer has 8 bytes, so the transfer has to stop after six.
    USB_DEFAULT_PIPE_SETUP_PACKET setup = {0xC0, 0x33, 0x1234, 0x5678, 6};
    // The URB holds the setup packet as plain bytes, so the structure is copied in whole and must
    // arrive unchanged.
    memcpy(urb.UrbControlTransfer.SetupPacket, &setup, sizeof setup);
    ASSERT_EQ(SendUrb(pdo, &urb), STATUS_SUCCESS);
    EXPECT_TRUE(SameSetup(LastSetup().setup, setup)) << Describe(LastSetup().setup);
    EXPECT_EQ(data, (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(urb.UrbControlTransfer.TransferBufferLength, 6u);
}

// A standard request for which the caller supplies a URB function and its arguments, and the bus
// composes the setup packet.
struct StandardCase {
    const char* name;
    // Receives the zeroed URB and a small data buffer. Builders of requests without a data stage
    // ignore the buffer.
    std::function<void(URB*, PVOID)> build;
    USB_DEFAULT_PIPE_SETUP_PACKET expected;
};

class StandardRequestTest : public ControlTest, public ::testing::WithParamInterface<StandardCase> {};

TEST_P(StandardRequestTest, BusBuildsTheStandardRequest) {
    // Two bytes are enough for the longest answer in the table, that of the status requests.
    UCHAR data[2] = {0xFF, 0xFF};
    // Has to be zeroed, since some builders set just the header, the buffer and its length and
    // rely on the rest being null.
    URB urb{};
    GetParam().build(&urb, data);
    ASSERT_EQ(SendUrb(pdo, &urb), STATUS_SUCCESS);
    EXPECT_TRUE(SameSetup(LastSetup().setup, GetParam().expected)) << Describe(LastSetup().setup);
}

void GetStatus(URB* urb, PVOID data, USHORT function, USHORT index) {
    UsbBuildGetStatusRequest(urb, function, index, data, NULL, NULL);
}

void Feature(URB* urb, USHORT function, USHORT selector, USHORT index) {
    UsbBuildFeatureRequest(urb, function, selector, index, NULL);
}

// The recipient is part of the URB function and ends up in the low bits of the first byte: 0x80
// asks the device, 0x81 an interface, 0x82 an endpoint. Feature requests carry no data, so their
// length is 0; a status takes two bytes, and the configuration or interface query one.
INSTANTIATE_TEST_SUITE_P(
    Requests, StandardRequestTest,
    ::testing::Values(StandardCase{"StatusOfDevice",
                                   [](URB* u, PVOID d) { GetStatus(u, d, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0); },
                                   {0x80, USB_REQUEST_GET_STATUS, 0, 0, 2}},
                      StandardCase{
                          "StatusOfEndpoint",
                          [](URB* u, PVOID d) { GetStatus(u, d, URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, 0x81); },
                          {0x82, USB_REQUEST_GET_STATUS, 0, 0x81, 2}},
                      StandardCase{"SetDeviceFeature",
                                   [](URB* u, PVOID) { Feature(u, URB_FUNCTION_SET_FEATURE_TO_DEVICE, 1, 0); },
                                   {0x00, USB_REQUEST_SET_FEATURE, 1, 0, 0}},
                      StandardCase{"ClearEndpointHalt",
                                   [](URB* u, PVOID) { Feature(u, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, 0, 0x02); },
                                   {0x02, USB_REQUEST_CLEAR_FEATURE, 0, 0x02, 0}},
                      StandardCase{"ClearInterfaceFeature",
                                   [](URB* u, PVOID) { Feature(u, URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE, 0, 1); },
                                   {0x01, USB_REQUEST_CLEAR_FEATURE, 0, 1, 0}},
                      StandardCase{"SetOtherFeature",
                                   [](URB* u, PVOID) { Feature(u, URB_FUNCTION_SET_FEATURE_TO_OTHER, 5, 2); },
                                   {0x03, USB_REQUEST_SET_FEATURE, 5, 2, 0}},
                      StandardCase{"Configuration",
                                   [](URB* u, PVOID d) {
                                       u->UrbHeader.Function = URB_FUNCTION_GET_CONFIGURATION;
                                       u->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
                                       u->UrbControlGetConfigurationRequest.TransferBuffer = d;
                                       // This becomes the length in the setup packet.
                                       u->UrbControlGetConfigurationRequest.TransferBufferLength = 1;
                                   },
                                   {0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1}},
                      StandardCase{"Interface",
                                   [](URB* u, PVOID d) {
                                       u->UrbHeader.Function = URB_FUNCTION_GET_INTERFACE;
                                       u->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST);
                                       u->UrbControlGetInterfaceRequest.TransferBuffer = d;
                                       u->UrbControlGetInterfaceRequest.TransferBufferLength = 1;
                                       // The interface number travels in wIndex, which is why the
                                       // expected packet has 4 there.
                                       u->UrbControlGetInterfaceRequest.Interface = 4;
                                   },
                                   {0x81, USB_REQUEST_GET_INTERFACE, 0, 4, 1}}),
    [](const ::testing::TestParamInfo<StandardCase>& info) { return std::string(info.param.name); });

TEST_F(ControlTest, DeviceAndStringDescriptorsComeFromTheDevice) {
    // A string descriptor starts with its total size and its type: two header bytes plus four
    // characters of two bytes make 10, and 3 is the string type.
    Bytes serial = {10, 3, 'V', 0, 'Q', 0, '5', 0, '1', 0};
    device->SetString(3, serial);
    Bytes data(255, 0);
    URB urb;
    BuildGetDescriptor(&urb, USB_STRING_DESCRIPTOR_TYPE, 3, 0x0409, data.data(), (ULONG)data.size());
    ASSERT_EQ(SendUrb(pdo, &urb), STATUS_SUCCESS);
    // wValue joins the descriptor type in the high byte with the index in the low byte, both 3
    // here. wIndex is the language, 0x0409 for US English.
    USB_DEFAULT_PIPE_SETUP_PACKET expected = {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0303, 0x0409, 255};
    EXPECT_TRUE(SameSetup(LastSetup().setup, expected)) << Describe(LastSetup().setup);
    // 255 bytes were offered and 10 came back. The count is cut to the real size, and the short
    // answer is no error in the default mode.
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, serial.size());
    EXPECT_EQ(Bytes(data.begin(), data.begin() + serial.size()), serial);

    USB_DEVICE_DESCRIPTOR descriptor{};
    BuildGetDescriptor(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &descriptor, sizeof descriptor);
    ASSERT_EQ(SendUrb(pdo, &urb), STATUS_SUCCESS);
    EXPECT_EQ(descriptor.idProduct, 0x2222);

    // There is no second configuration.
    BuildGetDescriptor(&urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0, data.data(), 9);
    EXPECT_EQ(SendUrb(pdo, &urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
}

// A malformed or unsupported URB and the pair of errors it must produce.
struct InvalidCase {
    const char* name;
    std::function<void(URB*)> build;
    USBD_STATUS usbdStatus;
    NTSTATUS status;
};

class InvalidUrbTest : public ControlTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidUrbTest, IsRefusedWithoutReachingTheDevice) {
    const InvalidCase& c = GetParam();
    // Enumeration has already left entries in the record, so the test compares counts and does not
    // expect an empty list.
    size_t before = device->Setups().size();
    // Starts from zeros so that a builder need set no more than the fields its case is about.
    URB urb{};
    c.build(&urb);
    EXPECT_EQ(SendUrb(pdo, &urb), c.status);
    EXPECT_EQ(urb.UrbHeader.Status, c.usbdStatus);
    EXPECT_EQ(device->Setups().size(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Urbs, InvalidUrbTest,
    ::testing::Values(InvalidCase{"HeaderTooShort",
                                  [](URB* u) {
                                      UCHAR b = 0;
                                      BuildClassOrVendor(u, URB_FUNCTION_CLASS_INTERFACE, 0, 1, 0, 0, &b, 1);
                                      // Replaces the length set by the builder with one that is
                                      // too small for this kind of request.
                                      u->UrbHeader.Length = 100;
                                  },
                                  USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
                      InvalidCase{"UnknownFunction",
                                  [](URB* u) {
                                      u->UrbHeader.Function = 0x0099;
                                      // A bare header is long enough to carry the function code,
                                      // so the code itself is what gets refused.
                                      u->UrbHeader.Length = sizeof(struct _URB_HEADER);
                                  },
                                  USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
                      InvalidCase{"Isochronous",
                                  [](URB* u) {
                                      u->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
                                      // Declares the full URB size to keep length out of the
                                      // question. The function is a known one, so the answer is
                                      // "not supported" and differs from that for an unknown code.
                                      u->UrbHeader.Length = sizeof(URB);
                                  },
                                  USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
                      InvalidCase{
                          "NoBufferForData",
                          [](URB* u) { BuildClassOrVendor(u, URB_FUNCTION_CLASS_INTERFACE, 0, 1, 0, 0, NULL, 4); },
                          USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
                      InvalidCase{"ControlTransferOnAPipe",
                                  [](URB* u) {
                                      u->UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
                                      u->UrbHeader.Length = sizeof(struct _URB_CONTROL_TRANSFER);
                                      // The transfer flags are still zero, so the default pipe is
                                      // not requested and the handle is looked up; it was not
                                      // issued by any selection.
                                      u->UrbControlTransfer.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x1234);
                                  },
                                  USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

TEST_F(ControlTest, NullUrbAndOtherControlCodesAreRefused) {
    // Without a URB there is no header to hold a USB status, so the request status is the whole
    // answer.
    EXPECT_EQ(SendUrb(pdo, nullptr), STATUS_INVALID_PARAMETER);

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // TRUE makes this an internal device control request, the kind URBs also travel in. The I/O
    // manager frees such an IRP when it completes, so the test does not.
    PIRP irp =
        IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, pdo, NULL, 0, NULL, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    NTSTATUS status = IoCallDriver(pdo, irp);
    // A pending request delivers its final status through iosb, an immediate one through the
    // return value. The wait also keeps event and iosb, both on this stack, alive until the driver
    // is done with them.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = iosb.Status;
    }
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
}  // namespace usbtest
