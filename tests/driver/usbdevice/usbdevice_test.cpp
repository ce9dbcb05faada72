// The driver's USB transport against a virtual QTR-5 unit on the virtual bus.
#include "usb/usbdevice.h"

#include <gtest/gtest.h>

#include <simkm/machine.h>
#include <simkm/pool.h>
#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"
#include "unitmachine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qtr5sim::Qtr5Unit;
using qtr5sim::UnitConfig;
using simkm::usb::Bus;
using simkm::usb::PortOptions;
using simkm::usb::Speed;
using simkm::usb::UrbFault;

constexpr UCHAR kPlaybackInterface = 1;
constexpr UCHAR kCaptureInterface = 2;
constexpr UCHAR kCaptureEndpoint = 0x81;
constexpr UCHAR kAlt32Bit = 3;
constexpr LONGLONG kTenSeconds = -10LL * 1000 * 1000 * 10;

class TestUsbDevice : public CUsbDevice {
public:
    // A completion still running calls OnUrbComplete, so the derived object waits
    // first, unless a test leaves the wait to ~CUsbDevice.
    ~TestUsbDevice() override {
        if (waitsInDestructor) WaitForOutstandingRequests();
    }
    bool waitsInDestructor = true;
    VOID OnUrbComplete(NTSTATUS Status, PURB Urb, TransferContext* Context) override {
        UNREFERENCED_PARAMETER(Status);
        UNREFERENCED_PARAMETER(Urb);
        UNREFERENCED_PARAMETER(Context);
        urbCompletions++;
    }
    std::atomic<int> urbCompletions{0};

    // Transfer contexts as a submitter that builds its own URB takes them.
    TransferContext* AllocateContext() {
        return static_cast<TransferContext*>(ExAllocateFromNPagedLookasideList(&m_TransferContextList));
    }
    VOID FreeContext(TransferContext* context) { ExFreeToNPagedLookasideList(&m_TransferContextList, context); }

    bool Idle() { return KeReadStateEvent(&m_IdleEvent) != 0; }
    bool Drained() { return KeReadStateEvent(&m_DrainEvent) != 0; }
    PKEVENT DrainEvent() { return &m_DrainEvent; }
};

// The unit machine with the transport under test on the unit's audio function.
class Machine : public drivertest::UnitMachine {
public:
    explicit Machine(UnitConfig config = {}, PortOptions options = {})
        : UnitMachine(std::move(config), options), device_(std::make_unique<TestUsbDevice>()) {}
    ~Machine() {
        device_.reset();
        static const char* const tags[] = {"USBA", "Irp "};
        simkm::pool::CheckNoneOutstanding("CUsbDevice", tags, 2);
    }

    PDEVICE_OBJECT AudioPdo() const { return FunctionPdo(0); }
    NTSTATUS Initialize(ULONG irpCount = 11) { return device_->Initialize(AudioPdo(), irpCount); }

    // Selects the audio function's configuration with every interface at alternate setting 0.
    NTSTATUS SelectAudioConfiguration() { return SelectConfigurationOf({0, 1, 2}); }

    // Selects the configuration with these interfaces, in this order, at alternate setting 0.
    NTSTATUS SelectConfigurationOf(std::initializer_list<LONG> numbers) {
        PUSB_CONFIGURATION_DESCRIPTOR config = device_->GetConfigurationDescriptor();
        USBD_INTERFACE_LIST_ENTRY list[4] = {};
        LONG count = 0;
        for (LONG number : numbers) {
            list[count].InterfaceDescriptor =
                USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
            if (list[count].InterfaceDescriptor != NULL) count++;
        }
        return device_->SelectConfiguration(list, count);
    }

    // Started, configured, and the capture interface at 32-bit samples: its
    // pipe, or NULL when a step failed.
    PUSBD_PIPE_INFORMATION OpenCapturePipe() {
        if (Initialize() != STATUS_SUCCESS || SelectAudioConfiguration() != STATUS_SUCCESS ||
            device_->SelectInterface(kCaptureInterface, kAlt32Bit) != STATUS_SUCCESS) {
            return nullptr;
        }
        return device_->FindPipe(kCaptureEndpoint);
    }

    TestUsbDevice& Device() { return *device_; }
    void DestroyDevice() { device_.reset(); }
    size_t UrbCount() { return UsbBus().UrbLog(Port()).size(); }

private:
    std::unique_ptr<TestUsbDevice> device_;
};

UnitConfig AtSpeed(Speed speed) {
    UnitConfig config;
    config.speed = speed;
    return config;
}

struct SpeedCase {
    const char* name;
    Speed speed;
    int reportsHighSpeed;
    BOOLEAN superSpeed;
    BOOLEAN highSpeed;
    USHORT bulkPacket;
};

class TransportSpeedTest : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(TransportSpeedTest, InitializeLearnsTheBusSpeed) {
    const SpeedCase& c = GetParam();
    PortOptions options;
    options.reportsHighSpeed = c.reportsHighSpeed;
    Machine machine(AtSpeed(c.speed), options);

    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(machine.Device().IsSuperSpeed(), c.superSpeed);
    EXPECT_EQ(machine.Device().IsHighSpeed(), c.highSpeed);
    EXPECT_EQ(machine.Device().GetDeviceDescriptor()->idVendor, qtr5sim::kUnitVendorId);
    EXPECT_EQ(machine.Device().GetDeviceDescriptor()->iSerialNumber, 3);

    // The configuration is the audio function's own view: interfaces 0 to 2.
    PUSB_CONFIGURATION_DESCRIPTOR config = machine.Device().GetConfigurationDescriptor();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->bNumInterfaces, 3);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 3, 0, -1, -1, -1), nullptr);

    PUSB_STRING_DESCRIPTOR langIds = machine.Device().GetLanguageIdDescriptor();
    ASSERT_NE(langIds, nullptr);
    EXPECT_EQ(langIds->bLength, 4);
    EXPECT_EQ(langIds->bString[0], 0x0409);

    ASSERT_EQ(machine.SelectAudioConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(machine.Device().SelectInterface(kCaptureInterface, kAlt32Bit), STATUS_SUCCESS);
    PUSBD_PIPE_INFORMATION pipe = machine.Device().FindPipe(kCaptureEndpoint);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->MaximumPacketSize, c.bulkPacket);
    EXPECT_EQ(pipe->PipeType, UsbdPipeTypeBulk);
}

INSTANTIATE_TEST_SUITE_P(Speeds, TransportSpeedTest,
                         ::testing::Values(SpeedCase{"Super", Speed::Super, -1, TRUE, TRUE, 1024},
                                           // bMaxPacketSize0 9 makes it SuperSpeed whatever the bus interface says.
                                           SpeedCase{"SuperReportedFull", Speed::Super, 0, TRUE, TRUE, 1024},
                                           SpeedCase{"High", Speed::High, -1, FALSE, TRUE, 512},
                                           SpeedCase{"Full", Speed::Full, -1, FALSE, FALSE, 64}),
                         [](const ::testing::TestParamInfo<SpeedCase>& info) { return std::string(info.param.name); });

TEST(TransportTest, TheBusInterfaceReferenceIsReleasedWithTheTransport) {
    Machine machine;
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(machine.UsbBus().Functions(machine.Port()).at(0).busInterfaceReferences, 1);
    // A second start queries the interface again and gives the first one back.
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(machine.UsbBus().Functions(machine.Port()).at(0).busInterfaceReferences, 1);
    machine.DestroyDevice();
    EXPECT_EQ(machine.UsbBus().Functions(machine.Port()).at(0).busInterfaceReferences, 0);
}

TEST(TransportTest, IrpPoolHasTheAskedSizeAndTenByDefault) {
    for (ULONG asked : {0u, 11u}) {
        Machine machine;
        ASSERT_EQ(machine.Initialize(asked), STATUS_SUCCESS);
        EXPECT_EQ(machine.Device().GetFreeIrpCount(), asked == 0 ? 10u : asked);
        EXPECT_EQ(machine.Device().GetOutstandingRequests(), 0u);
        // A second start replaces the pool rather than adding to it.
        const ULONG again = asked == 0 ? 11u : 0u;
        ASSERT_EQ(machine.Initialize(again), STATUS_SUCCESS);
        EXPECT_EQ(machine.Device().GetFreeIrpCount(), again == 0 ? 10u : again);
    }
}

// Initialisation failures: each ends with the status a function driver's start sees.
struct InitFailureCase {
    const char* name;
    void (*arrange)(Machine&);
    NTSTATUS expected;
};

UrbFault DescriptorFault(int type, unsigned skip, UrbFault::Action action) {
    UrbFault fault;
    fault.urbFunction = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    fault.descriptorType = type;
    fault.skip = skip;
    fault.action = action;
    return fault;
}

void Inject(Machine& m, const UrbFault& fault) { m.UsbBus().InjectFault(m.Port(), fault); }

// The descriptor cut to length bytes, or answered with other bytes.
UrbFault TruncatedDescriptor(int type, unsigned skip, ULONG length) {
    UrbFault fault = DescriptorFault(type, skip, UrbFault::Action::Truncate);
    fault.length = length;
    return fault;
}

UrbFault ReplacedDescriptor(int type, unsigned skip, std::vector<UCHAR> data) {
    UrbFault fault = DescriptorFault(type, skip, UrbFault::Action::ReplaceData);
    fault.data = std::move(data);
    return fault;
}

// Both reads of the language-ID list answer one of this bLength, too short to
// hold a language ID.
template <UCHAR Length>
void ShortLanguageIds(Machine& m) {
    UrbFault fault = ReplacedDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, {Length, 3, 9, 4});
    fault.count = 2;
    Inject(m, fault);
}

const InitFailureCase kInitFailures[] = {
    {"ShortDeviceDescriptor", [](Machine& m) { Inject(m, TruncatedDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 8)); },
     STATUS_NOT_SUPPORTED},
    {"ShortConfigurationHeader",
     [](Machine& m) { Inject(m, TruncatedDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 7)); }, STATUS_NOT_SUPPORTED},
    {"ConfigurationTotalBelowHeader",
     [](Machine& m) {
         Inject(m, ReplacedDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, {9, 2, 4, 0, 3, 1, 0, 0x80, 50}));
     },
     STATUS_NOT_SUPPORTED},
    {"ConfigurationSecondReadMovesFewerBytes",
     [](Machine& m) {
         // The second read stops after 200 bytes, short of what the header claimed.
         std::vector<UCHAR> config = m.Unit().ConfigurationDescriptor();
         UrbFault fault = DescriptorFault(USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, UrbFault::Action::ReplaceData);
         fault.data.assign(config.begin(), config.begin() + 200);
         fault.data[2] = 0xFF;
         fault.data[3] = 0x7F;
         Inject(m, fault);
     },
     STATUS_NOT_SUPPORTED},
    {"ConfigurationTotalFieldChangesBetweenReads",
     [](Machine& m) {
         // The second read moves all the bytes asked for, but its own wTotalLength
         // claims more than the buffer holds.
         std::vector<UCHAR> config = m.Unit().ConfigurationDescriptor();
         USHORT claimed = (USHORT)(config.size() + 256);
         config[2] = claimed & 0xFF;
         config[3] = claimed >> 8;
         Inject(m, ReplacedDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, config));
     },
     STATUS_NOT_SUPPORTED},
    {"ConfigurationOfAnotherDescriptorType",
     [](Machine& m) {
         // Both reads answer a consistent descriptor whose type is not a configuration.
         std::vector<UCHAR> config = m.Unit().ConfigurationDescriptor();
         config[1] = USB_INTERFACE_DESCRIPTOR_TYPE;
         UrbFault fault = ReplacedDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, config);
         fault.count = 2;
         Inject(m, fault);
     },
     STATUS_NOT_SUPPORTED},
    {"NoLanguageIds",
     [](Machine& m) { Inject(m, DescriptorFault(USB_STRING_DESCRIPTOR_TYPE, 0, UrbFault::Action::Fail)); },
     STATUS_UNSUCCESSFUL},
    {"LanguageIdHeaderShort", [](Machine& m) { Inject(m, TruncatedDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 2)); },
     STATUS_NOT_SUPPORTED},
    {"LanguageIdLengthZero",
     [](Machine& m) {
         Inject(m, ReplacedDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, {0, 3, 9, 4}));
     },
     STATUS_NOT_SUPPORTED},
    {"LanguageIdLengthOne", ShortLanguageIds<1>, STATUS_NOT_SUPPORTED},
    {"LanguageIdLengthTwo", ShortLanguageIds<2>, STATUS_NOT_SUPPORTED},
    {"LanguageIdLengthThree", ShortLanguageIds<3>, STATUS_NOT_SUPPORTED},
    {"LanguageIdSecondReadShort", [](Machine& m) { Inject(m, TruncatedDescriptor(USB_STRING_DESCRIPTOR_TYPE, 1, 2)); },
     STATUS_NOT_SUPPORTED},
    {"LanguageIdLengthGrowsBetweenReads",
     [](Machine& m) {
         Inject(m, ReplacedDescriptor(USB_STRING_DESCRIPTOR_TYPE, 1, {0xFE, 3, 9, 4}));
     },
     STATUS_NOT_SUPPORTED},
    {"ConfigurationBufferExhausted", [](Machine&) { simkm::pool::FailAllocation("USBA", 1); },
     STATUS_INSUFFICIENT_RESOURCES},
    {"LanguageIdBufferExhausted", [](Machine&) { simkm::pool::FailAllocation("USBA", 2); },
     STATUS_INSUFFICIENT_RESOURCES},
};

class TransportInitFailureTest : public ::testing::TestWithParam<InitFailureCase> {};

TEST_P(TransportInitFailureTest, FailsWithItsStatusAndLeavesNothingBehind) {
    Machine machine;
    GetParam().arrange(machine);
    EXPECT_EQ(machine.Initialize(), GetParam().expected);
    simkm::pool::ClearFaults();
    EXPECT_EQ(machine.Device().GetOutstandingRequests(), 0u);
    // The destructor frees whatever the failed start allocated (checked by ~Machine).
}

INSTANTIATE_TEST_SUITE_P(Faults, TransportInitFailureTest, ::testing::ValuesIn(kInitFailures),
                         [](const ::testing::TestParamInfo<InitFailureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(TransportTest, AFailingBusInterfaceQueryFailsTheStartWithItsStatus) {
    PortOptions options;
    options.busInterfaceStatus = STATUS_DEVICE_NOT_CONNECTED;
    Machine machine(UnitConfig{}, options);
    const size_t sent = machine.UrbCount();
    EXPECT_EQ(machine.Initialize(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(machine.UrbCount(), sent);  // no descriptor was asked for
    EXPECT_EQ(machine.Device().GetConfigurationDescriptor(), nullptr);
    EXPECT_EQ(machine.UsbBus().Functions(machine.Port()).at(0).busInterfaceReferences, 0);
}

TEST(TransportTest, ShortDeviceDescriptorLeavesSuperSpeedClear) {
    Machine machine;
    Inject(machine, TruncatedDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 8));
    EXPECT_EQ(machine.Initialize(), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(machine.Device().IsSuperSpeed());
}

TEST(TransportTest, IrpAllocationFailureOnlyShrinksThePool) {
    Machine machine;
    simkm::pool::FailAllocation("Irp ", 3);
    EXPECT_EQ(machine.Initialize(11), STATUS_SUCCESS);
    EXPECT_EQ(machine.Device().GetFreeIrpCount(), 10u);
}

TEST(TransportTest, InterfaceSelectionFollowsTheConfiguration) {
    Machine machine;
    // Before the start there is no configuration descriptor to select from.
    USBD_INTERFACE_LIST_ENTRY none[1] = {};
    EXPECT_EQ(machine.Device().SelectConfiguration(none, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(machine.Device().SelectInterface(kCaptureInterface, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(machine.UrbCount(), 0u);
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    // Before the configuration is selected there is nothing to select in.
    EXPECT_EQ(machine.Device().SelectInterface(kCaptureInterface, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(machine.Device().FindPipe(kCaptureEndpoint), nullptr);

    ASSERT_EQ(machine.SelectAudioConfiguration(), STATUS_SUCCESS);
    EXPECT_NE(machine.Device().GetConfigurationHandle(), nullptr);
    EXPECT_EQ(machine.Unit().AlternateSetting(kCaptureInterface), 0);
    EXPECT_EQ(machine.Device().FindPipe(kCaptureEndpoint), nullptr);  // alternate setting 0 has no endpoint

    const size_t sent = machine.UrbCount();
    EXPECT_EQ(machine.Device().SelectInterface(3, 0), STATUS_INVALID_PARAMETER);  // not in this configuration
    EXPECT_EQ(machine.Device().SelectInterface(kCaptureInterface, 9), STATUS_INVALID_PARAMETER);  // no such alternate
    EXPECT_EQ(machine.UrbCount(), sent);

    ASSERT_EQ(machine.Device().SelectInterface(kCaptureInterface, kAlt32Bit), STATUS_SUCCESS);
    EXPECT_EQ(machine.Unit().AlternateSetting(kCaptureInterface), kAlt32Bit);
    ASSERT_NE(machine.Device().FindPipe(kCaptureEndpoint), nullptr);
    ASSERT_EQ(machine.Device().SelectInterface(kCaptureInterface, 0), STATUS_SUCCESS);
    EXPECT_EQ(machine.Device().FindPipe(kCaptureEndpoint), nullptr);

    // Selecting the configuration again replaces the interface records.
    ASSERT_EQ(machine.SelectAudioConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(machine.Device().SelectInterface(kPlaybackInterface, 1), STATUS_SUCCESS);
    EXPECT_NE(machine.Device().FindPipe(0x01), nullptr);
}

// Two vendor interfaces whose bulk IN endpoints share the address 0x81; the
// packet size tells them apart.
std::vector<UCHAR> TwoInterfacesOnOneAddress() {
    return {9, 2, 41,   0, 2,    1,    0, 0x80, 50,  // configuration
            9, 4, 0,    0, 1,    0xFF, 0, 0,    0,   // interface 0
            7, 5, 0x81, 2, 0x00, 0x02, 0,            // 512 bytes
            9, 4, 1,    0, 1,    0xFF, 0, 0,    0,   // interface 1
            7, 5, 0x81, 2, 0x40, 0x00, 0};           // 64 bytes
}

TEST(TransportTest, FindPipeAnswersTheLastSelectedInterfaceWithTheAddress) {
    UnitConfig config;
    config.rawConfiguration = TwoInterfacesOnOneAddress();
    Machine machine(config);
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    PUSB_CONFIGURATION_DESCRIPTOR descriptor = machine.Device().GetConfigurationDescriptor();
    // Selected in the order 1, 0: slot order, not interface number, decides.
    USBD_INTERFACE_LIST_ENTRY list[3] = {
        {USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 1, 0, -1, -1, -1), NULL},
        {USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, 0, -1, -1, -1), NULL},
        {NULL, NULL}};
    ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
    ASSERT_NE(list[1].InterfaceDescriptor, nullptr);
    ASSERT_EQ(machine.Device().SelectConfiguration(list, 2), STATUS_SUCCESS);

    PUSBD_PIPE_INFORMATION pipe = machine.Device().FindPipe(0x81);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->MaximumPacketSize, 512);
}

// An alternate setting is recorded in the copy that the selection of the
// configuration made: the only allocation is the request's, made before the
// device is asked, so no setting the device took can go unrecorded.
TEST(TransportTest, AnAlternateSettingIsRecordedWithoutAllocating) {
    Machine machine;
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(machine.SelectAudioConfiguration(), STATUS_SUCCESS);
    simkm::pool::FailAllocationsFrom("USBA", 2);
    EXPECT_EQ(machine.Device().SelectInterface(kPlaybackInterface, 1), STATUS_SUCCESS);
    EXPECT_NE(machine.Device().FindPipe(0x01), nullptr);
    simkm::pool::ClearFaults();

    simkm::pool::FailAllocation("USBA", 1);
    const size_t sent = machine.UrbCount();
    EXPECT_EQ(machine.Device().SelectInterface(kCaptureInterface, kAlt32Bit), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(machine.UrbCount(), sent);
    EXPECT_EQ(machine.Device().SelectInterface(kCaptureInterface, kAlt32Bit), STATUS_SUCCESS);
}

// A pipe found before its interface changes alternate setting is still one a
// thread may hold: it names the pipe at its place in the setting selected,
// and after a setting without it has no handle, so pipe requests refuse it.
TEST(TransportTest, APipeHeldAcrossASelectionStaysValid) {
    Machine machine;
    PUSBD_PIPE_INFORMATION pipe = machine.OpenCapturePipe();
    ASSERT_NE(pipe, nullptr);

    ASSERT_EQ(machine.Device().SelectInterface(kCaptureInterface, 1), STATUS_SUCCESS);
    EXPECT_EQ(machine.Device().FindPipe(kCaptureEndpoint), pipe);
    EXPECT_EQ(pipe->EndpointAddress, kCaptureEndpoint);
    EXPECT_EQ(machine.Device().ResetPipe(pipe), STATUS_SUCCESS);

    ASSERT_EQ(machine.Device().SelectInterface(kCaptureInterface, 0), STATUS_SUCCESS);
    const size_t sent = machine.UrbCount();
    EXPECT_EQ(machine.Device().ResetPipe(pipe), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(machine.Device().AbortPipe(pipe), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(machine.UrbCount(), sent);
}

TEST(TransportTest, SelectConfigurationFailingPartWayKeepsNoRecord) {
    // The nth "USBA" allocation of the selection: the array, then a copy per interface.
    for (unsigned nth : {1u, 2u, 4u}) {
        SCOPED_TRACE(nth);
        Machine machine;
        ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
        const size_t held = simkm::pool::OutstandingAllocations("USBA");  // the descriptor copies
        ASSERT_EQ(machine.SelectAudioConfiguration(), STATUS_SUCCESS);
        ASSERT_EQ(machine.Device().SelectInterface(kCaptureInterface, kAlt32Bit), STATUS_SUCCESS);
        ASSERT_NE(machine.Device().FindPipe(kCaptureEndpoint), nullptr);

        simkm::pool::FailAllocation("USBA", nth);
        EXPECT_EQ(machine.SelectAudioConfiguration(), STATUS_INSUFFICIENT_RESOURCES);
        simkm::pool::ClearFaults();
        // The records of the earlier selection went with those of the failed one.
        EXPECT_EQ(simkm::pool::OutstandingAllocations("USBA"), held);
        EXPECT_EQ(machine.Device().FindPipe(kCaptureEndpoint), nullptr);
        EXPECT_EQ(machine.Device().SelectInterface(0, 0), STATUS_UNSUCCESSFUL);
    }
}

// A device between the transport and the audio function's PDO. It passes every
// request down and, once, runs a hook when a select-interface URB goes by: a
// second caller that gets in while SelectInterface waits for its request.
class InterposedFilter {
public:
    explicit InterposedFilter(PDEVICE_OBJECT pdo) : pdo_(pdo) {
        if (simkm::LoadDriver("usbtestfilter", Entry, &driver_) != STATUS_SUCCESS) return;
        if (IoCreateDevice(driver_, sizeof(InterposedFilter*), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_) !=
            STATUS_SUCCESS) {
            device_ = NULL;
            return;
        }
        *static_cast<InterposedFilter**>(device_->DeviceExtension) = this;
        device_->StackSize = (CCHAR)(pdo->StackSize + 1);
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~InterposedFilter() {
        if (device_ != NULL) IoDeleteDevice(device_);
        if (driver_ != NULL) simkm::UnloadDriver(driver_);
    }
    PDEVICE_OBJECT Device() const { return device_; }

    void (*onSelectInterface)(PVOID) = nullptr;
    PVOID hookContext = nullptr;

private:
    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
        for (auto& dispatch : driver->MajorFunction) dispatch = Dispatch;
        return STATUS_SUCCESS;
    }
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        auto* self = *static_cast<InterposedFilter**>(device->DeviceExtension);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL && self->onSelectInterface != nullptr) {
            auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
            if (urb != NULL && urb->UrbHeader.Function == URB_FUNCTION_SELECT_INTERFACE) {
                void (*hook)(PVOID) = self->onSelectInterface;
                self->onSelectInterface = nullptr;
                hook(self->hookContext);
            }
        }
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(self->pdo_, irp);
    }

    PDEVICE_OBJECT pdo_;
    PDRIVER_OBJECT driver_ = NULL;
    PDEVICE_OBJECT device_ = NULL;
};

// SelectInterface finds its slot, lets the interface mutex go for its request,
// and stores the answer in that slot afterwards. A selection of the
// configuration in between makes other slots: the answer has nowhere to go.
TEST(TransportTest, ASelectionOfTheConfigurationDuringSelectInterfaceIsNotOverwritten) {
    struct Case {
        const char* name;
        void (*reselect)(PVOID);
    } cases[] = {
        {"fewer interfaces", [](PVOID m) { static_cast<Machine*>(m)->SelectConfigurationOf({0}); }},
        {"another order",
         [](PVOID m) {
             static_cast<Machine*>(m)->SelectConfigurationOf({2, 1, 0});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        InterposedFilter filter(machine.AudioPdo());
        ASSERT_NE(filter.Device(), nullptr);
        ASSERT_EQ(machine.Device().Initialize(filter.Device(), 11), STATUS_SUCCESS);
        ASSERT_EQ(machine.SelectAudioConfiguration(), STATUS_SUCCESS);  // interface 2 in slot 2

        filter.onSelectInterface = c.reselect;
        filter.hookContext = &machine;
        EXPECT_EQ(machine.Device().SelectInterface(kCaptureInterface, kAlt32Bit), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(filter.onSelectInterface, nullptr);  // the reselection ran
        // The records are those of the later selection, at alternate setting 0.
        EXPECT_EQ(machine.Device().FindPipe(kCaptureEndpoint), nullptr);
        EXPECT_EQ(machine.Device().SelectInterface(0, 0), STATUS_SUCCESS);
        machine.DestroyDevice();
    }
}

TEST(TransportTest, ControlTransferComposesTheClassRequest) {
    Machine machine;
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    machine.UsbBus().ClearUrbLog(machine.Port());
    machine.Unit().ClearRequestLog();

    // GET CUR sampling frequency of clock source 40 on AudioControl interface 0.
    ULONG rate = 0;
    ULONG moved = 0;
    ASSERT_EQ(machine.Device().ControlTransfer(0xA1, 0x01, 0x0100, 40 << 8, 4, &rate, &moved), STATUS_SUCCESS);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(moved, 4u);

    auto urbs = machine.UsbBus().UrbLog(machine.Port());
    ASSERT_EQ(urbs.size(), 1u);
    EXPECT_EQ(urbs[0].urbFunction, URB_FUNCTION_CLASS_INTERFACE);
    EXPECT_EQ(urbs[0].urbLength, 136);
    EXPECT_EQ(urbs[0].transferFlags, (ULONG)USBD_TRANSFER_DIRECTION_IN);
    auto requests = machine.Unit().RequestLog();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].setup.bmRequestType, 0xA1);
    EXPECT_EQ(requests[0].setup.bRequest, 0x01);
    EXPECT_EQ(requests[0].setup.wValue, 0x0100);
    EXPECT_EQ(requests[0].setup.wIndex, 40 << 8);
    EXPECT_EQ(requests[0].setup.wLength, 4);

    // SET CUR reaches the unit's clock.
    ULONG newRate = 96000;
    ASSERT_EQ(machine.Device().ControlTransfer(0x21, 0x01, 0x0100, 40 << 8, 4, &newRate), STATUS_SUCCESS);
    EXPECT_EQ(machine.Unit().ClockRate(40), 96000u);

    // A refused request comes back as the stall's status.
    qtr5sim::ControlFault stall;
    stall.bmRequestType = 0xA1;
    machine.Unit().AddControlFault(stall);
    EXPECT_FALSE(NT_SUCCESS(machine.Device().ControlTransfer(0xA1, 0x01, 0x0100, 40 << 8, 4, &rate)));
}

TEST(TransportTest, ControlTransferRefusesWhatIsNotAClassOrVendorRequest) {
    Machine machine;
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    machine.UsbBus().ClearUrbLog(machine.Port());
    UCHAR buffer[4] = {};
    struct {
        UCHAR bmRequestType;
        USHORT wLength;
        PVOID buffer;
    } refused[] = {
        {0x80, 4, buffer},   // standard
        {0xE1, 4, buffer},   // reserved type
        {0xA4, 4, buffer},   // recipient above "other"
        {0xA1, 4, nullptr},  // data stage without a buffer
    };
    for (const auto& r : refused) {
        EXPECT_EQ(machine.Device().ControlTransfer(r.bmRequestType, 1, 0, 0, r.wLength, r.buffer),
                  STATUS_INVALID_PARAMETER)
            << std::hex << int(r.bmRequestType);
    }
    EXPECT_EQ(machine.UrbCount(), 0u);

    // The URB function follows type and recipient.
    struct {
        UCHAR bmRequestType;
        USHORT function;
    } routed[] = {{0x41, URB_FUNCTION_VENDOR_INTERFACE},
                  {0x22, URB_FUNCTION_CLASS_ENDPOINT},
                  {0xC0, URB_FUNCTION_VENDOR_DEVICE},
                  {0x23, URB_FUNCTION_CLASS_OTHER}};
    for (const auto& r : routed) {
        machine.UsbBus().ClearUrbLog(machine.Port());
        machine.Device().ControlTransfer(r.bmRequestType, 1, 0, 0, 0, nullptr);
        auto urbs = machine.UsbBus().UrbLog(machine.Port());
        ASSERT_EQ(urbs.size(), 1u);
        EXPECT_EQ(urbs[0].urbFunction, r.function);
    }
}

TEST(TransportTest, StringDescriptors) {
    UnitConfig config;
    config.serial = "VQ5-000777";
    Machine machine(config);
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);

    UCHAR buffer[64] = {};
    ASSERT_EQ(machine.Device().GetStringDescriptor(3, 0x0409, buffer, sizeof(buffer)), STATUS_SUCCESS);
    auto* string = reinterpret_cast<PUSB_STRING_DESCRIPTOR>(buffer);
    ASSERT_EQ(string->bDescriptorType, USB_STRING_DESCRIPTOR_TYPE);
    std::u16string text(reinterpret_cast<const char16_t*>(string->bString), (string->bLength - 2) / 2);
    EXPECT_EQ(text, u"VQ5-000777");

    const size_t sent = machine.UrbCount();
    EXPECT_EQ(machine.Device().GetStringDescriptor(3, 0x0409, nullptr, 64), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(machine.UrbCount(), sent);
}

// Keeps a fixed number of capture transfers in flight, resubmitting each from its callback.
struct CaptureRun {
    static constexpr int kInFlight = 4;

    CaptureRun(CUsbDevice& device, PUSBD_PIPE_INFORMATION pipe, ULONG transferBytes, int total)
        : device(device), pipe(pipe), transferBytes(transferBytes), total(total) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        buffers.resize(total);
        for (auto& b : buffers) b.resize(transferBytes);
        slots.resize(total);
        order.resize(total, -1);
    }

    NTSTATUS Submit() {
        int index = submitted++;
        slots[index] = Slot{this, index};
        return device.SubmitTransfer(pipe, buffers[index].data(), transferBytes, 5, Callback, &slots[index]);
    }

    // The unit fills transfers in the order in which they reach it, which is
    // the order of their completions, not of their buffers: a callback may
    // submit before the first submissions from the test thread are all made.
    std::vector<std::vector<UCHAR>> InCompletionOrder() const {
        std::vector<std::vector<UCHAR>> ordered;
        for (int index : order) {
            if (index >= 0) ordered.push_back(buffers[index]);
        }
        return ordered;
    }

    static VOID Callback(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames) {
        const Slot* slot = static_cast<const Slot*>(context);
        CaptureRun* run = slot->run;
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) run->wrongIrql++;
        if (!NT_SUCCESS(status) || bytes != run->transferBytes || frames != 0) run->failures++;
        int finished = ++run->completed;
        run->order[finished - 1] = slot->index;
        if (run->submitted < run->total) {
            if (!NT_SUCCESS(run->Submit())) run->failures++;
        }
        if (finished == run->total) KeSetEvent(&run->done, IO_NO_INCREMENT, FALSE);
    }

    struct Slot {
        CaptureRun* run;
        int index;
    };

    CUsbDevice& device;
    PUSBD_PIPE_INFORMATION pipe;
    const ULONG transferBytes;
    const int total;
    std::vector<std::vector<UCHAR>> buffers;
    std::vector<Slot> slots;
    std::vector<int> order;  // buffer indexes in completion order
    std::atomic<int> submitted{0};
    std::atomic<int> completed{0};
    std::atomic<int> failures{0};
    std::atomic<int> wrongIrql{0};
    KEVENT done;
};

// Every frame of the byte stream is the unit's test signal for one frame number,
// and the numbers only go up. The unit drops the oldest frames when no transfer
// is waiting (a slow machine), so the frames missing from the stream may not
// exceed its overrun count.
void ExpectTestSignal(const std::vector<std::vector<UCHAR>>& buffers, unsigned slots, uint64_t overruns) {
    std::vector<UCHAR> stream;
    for (const auto& b : buffers) stream.insert(stream.end(), b.begin(), b.end());
    const size_t frameBytes = slots * 4;
    ASSERT_GE(stream.size(), frameBytes);
    size_t mismatches = 0;
    uint64_t missing = 0;
    uint64_t previous = 0;
    for (size_t offset = 0; offset + frameBytes <= stream.size(); offset += frameBytes) {
        ULONG first;
        memcpy(&first, stream.data() + offset, 4);
        // The frame number's low 24 bits: the low byte in bits 23-16, the rest in bits 15-0.
        uint64_t frame = ((first >> 16) & 0xFF) | ((uint64_t)(first & 0xFFFF) << 8);
        if (offset != 0) {
            if (frame <= previous)
                mismatches++;
            else
                missing += frame - previous - 1;
        }
        previous = frame;
        for (unsigned slot = 0; slot < slots; slot++) {
            ULONG value;
            memcpy(&value, stream.data() + offset + slot * 4, 4);
            if (value != qtr5sim::TestSignalSample(slot, frame, 4)) mismatches++;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_LE(missing, overruns);
}

// Callback state for transfers that are expected to fail.
struct FailureCounter {
    FailureCounter() { KeInitializeEvent(&allDone, NotificationEvent, FALSE); }
    static VOID Callback(NTSTATUS status, ULONG bytes, PVOID context, ULONG) {
        auto* counter = static_cast<FailureCounter*>(context);
        if (!NT_SUCCESS(status) && bytes == 0) counter->failed++;
        if (++counter->completed == counter->expected) KeSetEvent(&counter->allDone, IO_NO_INCREMENT, FALSE);
    }
    bool Wait() {
        LARGE_INTEGER timeout;
        timeout.QuadPart = 3 * kTenSeconds;
        return KeWaitForSingleObject(&allDone, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
    }
    int expected = 0;
    std::atomic<int> completed{0};
    std::atomic<int> failed{0};
    KEVENT allDone;
};

// Bulk capture at each bus speed, each transfer a whole number of the pipe's packets.
struct BulkSpeedCase {
    const char* name;
    Speed speed;
    ULONG packetsPerTransfer;
};

class TransportBulkSpeedTest : public ::testing::TestWithParam<BulkSpeedCase> {
protected:
    // A unit that sends its test signal.
    static UnitConfig SignalAt(Speed speed) {
        UnitConfig config = AtSpeed(speed);
        config.captureSource = qtr5sim::CaptureSource::TestSignal;
        return config;
    }
};

TEST_P(TransportBulkSpeedTest, LongCaptureRunRecyclesIrpsAndDeliversEverySample) {
    const BulkSpeedCase& c = GetParam();
    Machine machine(SignalAt(c.speed));
    PUSBD_PIPE_INFORMATION pipe = machine.OpenCapturePipe();
    ASSERT_NE(pipe, nullptr);

    CaptureRun run(machine.Device(), pipe, c.packetsPerTransfer * pipe->MaximumPacketSize, 1500);
    for (int i = 0; i < CaptureRun::kInFlight; i++) ASSERT_EQ(run.Submit(), STATUS_SUCCESS);
    LARGE_INTEGER timeout;
    timeout.QuadPart = 6 * kTenSeconds;
    ASSERT_EQ(KeWaitForSingleObject(&run.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);

    EXPECT_EQ(run.failures, 0);
    EXPECT_EQ(run.wrongIrql, 0);
    EXPECT_EQ(machine.Device().urbCompletions, run.total);
    machine.Device().WaitForOutstandingRequests();
    // The pool never grew beyond the transfers that were in flight at once.
    EXPECT_EQ(machine.Device().GetFreeIrpCount(), 11u);
    ExpectTestSignal(run.InCompletionOrder(), qtr5sim::SlotsPerFrame(c.speed, 48000),
                     machine.Unit().Counters().overruns);
}

TEST_P(TransportBulkSpeedTest, PoolGrowsWithTransfersInFlightAndAbortCompletesThem) {
    const BulkSpeedCase& c = GetParam();
    Machine machine(SignalAt(c.speed));
    PUSBD_PIPE_INFORMATION pipe = machine.OpenCapturePipe();
    ASSERT_NE(pipe, nullptr);
    const ULONG transferBytes = c.packetsPerTransfer * pipe->MaximumPacketSize;

    UrbFault hold;
    hold.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    hold.endpoint = kCaptureEndpoint;
    hold.count = 0;
    hold.action = UrbFault::Action::Pend;
    machine.UsbBus().InjectFault(machine.Port(), hold);

    FailureCounter counter;
    counter.expected = 12;
    std::vector<UCHAR> buffer(transferBytes * 12);
    for (int i = 0; i < 12; i++) {
        ASSERT_EQ(machine.Device().SubmitTransfer(pipe, &buffer[transferBytes * i], transferBytes, 5,
                                                  FailureCounter::Callback, &counter),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(machine.Device().GetFreeIrpCount(), 0u);
    EXPECT_EQ(machine.Device().GetOutstandingRequests(), 12u);

    ASSERT_EQ(machine.Device().AbortPipe(pipe), STATUS_SUCCESS);
    ASSERT_TRUE(counter.Wait());
    EXPECT_EQ(counter.failed, 12);
    machine.Device().WaitForOutstandingRequests();
    EXPECT_EQ(machine.Device().GetFreeIrpCount(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Speeds, TransportBulkSpeedTest,
                         ::testing::Values(BulkSpeedCase{"Super", Speed::Super, 4},
                                           BulkSpeedCase{"High", Speed::High, 8},
                                           BulkSpeedCase{"Full", Speed::Full, 2}),
                         [](const ::testing::TestParamInfo<BulkSpeedCase>& info) {
                             return std::string(info.param.name);
                         });

// The idle event is clear while two or more requests are outstanding, the drain
// event while any is.
TEST(TransportTest, IdleAndDrainEventsFollowTheRequestsInFlight) {
    Machine machine;
    TestUsbDevice& device = machine.Device();
    EXPECT_FALSE(device.Idle());
    EXPECT_FALSE(device.Drained());
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(machine.SelectAudioConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(device.SelectInterface(kCaptureInterface, kAlt32Bit), STATUS_SUCCESS);
    PUSBD_PIPE_INFORMATION pipe = device.FindPipe(kCaptureEndpoint);
    ASSERT_NE(pipe, nullptr);
    // The synchronous requests of the start each took the count to 1 and back.
    EXPECT_TRUE(device.Drained());

    UrbFault hold;
    hold.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    hold.count = 0;
    hold.action = UrbFault::Action::Pend;
    machine.UsbBus().InjectFault(machine.Port(), hold);
    std::vector<UCHAR> buffer(4096 * 2);
    auto pend = [&](FailureCounter& counter, int transfers) {
        counter.expected = transfers;
        for (int i = 0; i < transfers; i++) {
            ASSERT_EQ(device.SubmitTransfer(pipe, &buffer[4096 * i], 4096, 5, FailureCounter::Callback, &counter),
                      STATUS_SUCCESS);
        }
    };
    auto abort = [&](FailureCounter& counter) {
        ASSERT_EQ(device.AbortPipe(pipe), STATUS_SUCCESS);
        ASSERT_TRUE(counter.Wait());
        device.WaitForOutstandingRequests();
    };

    FailureCounter one;
    pend(one, 1);
    EXPECT_FALSE(device.Drained());
    EXPECT_FALSE(device.Idle());  // never set yet: the count has not come down to 1
    abort(one);
    EXPECT_TRUE(device.Drained());

    FailureCounter two;
    pend(two, 2);
    EXPECT_FALSE(device.Idle());
    EXPECT_FALSE(device.Drained());
    abort(two);
    EXPECT_TRUE(device.Idle());
    EXPECT_TRUE(device.Drained());

    FailureCounter again;
    pend(again, 1);
    EXPECT_TRUE(device.Idle());  // one request in flight is still idle
    EXPECT_FALSE(device.Drained());
    abort(again);
    EXPECT_TRUE(device.Drained());
}

TEST(TransportTest, TransferFailedAtOnceStillAnswersSuccess) {
    Machine machine;
    PUSBD_PIPE_INFORMATION pipe = machine.OpenCapturePipe();
    ASSERT_NE(pipe, nullptr);

    UrbFault fail;
    fail.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    fail.action = UrbFault::Action::Fail;
    machine.UsbBus().InjectFault(machine.Port(), fail);
    machine.UsbBus().SetInlineCompletion(true);

    FailureCounter counter;
    counter.expected = 1;
    UCHAR buffer[4096];
    EXPECT_EQ(machine.Device().SubmitTransfer(pipe, buffer, sizeof(buffer), 5, FailureCounter::Callback, &counter),
              STATUS_SUCCESS);
    // With inline completion the callback ran before SubmitTransfer returned.
    EXPECT_EQ(counter.completed, 1);
    EXPECT_EQ(counter.failed, 1);
    machine.UsbBus().SetInlineCompletion(false);
}

TEST(TransportTest, SubmitTransferRefusesAMissingOrNonBulkPipe) {
    Machine machine;
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    UCHAR buffer[64];
    EXPECT_EQ(machine.Device().SubmitTransfer(nullptr, buffer, 64, 5, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    USBD_PIPE_INFORMATION control = {};
    control.PipeType = UsbdPipeTypeControl;
    EXPECT_EQ(machine.Device().SubmitTransfer(&control, buffer, 64, 5, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

// The completion routine does nothing for a context that is not the transfer's,
// so SubmitIrp must not send one: its IRP and request count would never come back.
TEST(TransportTest, SubmitIrpRefusesAContextThatIsNotTheTransfers) {
    Machine machine;
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    TestUsbDevice& device = machine.Device();
    // A URB of no length: were it sent, the bus would refuse it inside the call
    // and the completion routine would have run by the time SubmitIrp returns.
    URB urb = {};
    PURB otherUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), USBA_POOL_TAG));
    ASSERT_NE(otherUrb, nullptr);
    RtlZeroMemory(otherUrb, sizeof(URB));
    TransferContext* otherTransfer = device.AllocateContext();
    ASSERT_NE(otherTransfer, nullptr);
    *otherTransfer = TransferContext{otherUrb, NULL, NULL, NULL, &device};
    TransferContext withoutUrb{NULL, NULL, NULL, NULL, &device};
    TransferContext withoutDevice{&urb, NULL, NULL, NULL, NULL};

    struct {
        const char* name;
        PURB urb;
        TransferContext* context;
    } refused[] = {
        {"no context", &urb, NULL},
        {"no URB", NULL, &withoutUrb},
        {"context without a URB", &urb, &withoutUrb},
        {"context without a device", &urb, &withoutDevice},
        {"context of another URB", &urb, otherTransfer},
    };
    const ULONG freeIrps = device.GetFreeIrpCount();
    const size_t sent = machine.UrbCount();
    bool otherTransferSent = false;
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        NTSTATUS status = device.SubmitIrp(r.urb, r.context);
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        if (NT_SUCCESS(status) && r.context == otherTransfer) otherTransferSent = true;
        EXPECT_EQ(device.GetOutstandingRequests(), 0u);
        EXPECT_EQ(device.GetFreeIrpCount(), freeIrps);
        // Lets teardown end when the request was sent and never ended.
        while (device.GetOutstandingRequests() != 0) device.DecrementIoCount();
    }
    EXPECT_EQ(machine.UrbCount(), sent);
    // A completion for the other transfer's context frees its URB and context.
    if (!otherTransferSent) {
        device.FreeContext(otherTransfer);
        ExFreePoolWithTag(otherUrb, USBA_POOL_TAG);
    }
}

// The completion side of an isochronous transfer, which no submitter of the
// transport builds yet (the bus refuses isochronous URBs): the test plays the
// stack and completes a URB it built itself.
struct IsoPacket {
    ULONG offset;
    ULONG length;
};

struct IsoCompletionCase {
    const char* name;
    Speed speed;
    UCHAR endpoint;
    USBD_PIPE_TYPE pipeType;
    NTSTATUS status;
    USBD_STATUS usbdStatus;
    std::vector<IsoPacket> packets;
    // The bytes of the packed buffer, as ranges of the buffer before completion.
    std::vector<IsoPacket> packedFrom;
    ULONG frames;
};

constexpr ULONG kIsoBufferBytes = 600;
constexpr UCHAR kIsoInterval = 4;  // 8 microframes from bcdUSB 0x0200 on, else 4 frames

const IsoCompletionCase kIsoCompletions[] = {
    // 3 packets of 8 microframes: 24 microframes, 3 frames.
    {"InAtSuperSpeed",
     Speed::Super,
     0x82,
     UsbdPipeTypeIsochronous,
     STATUS_SUCCESS,
     USBD_STATUS_SUCCESS,
     {{0, 100}, {200, 200}, {400, 50}},
     {{0, 100}, {200, 200}, {400, 50}},
     3},
    {"InAtHighSpeed",
     Speed::High,
     0x82,
     UsbdPipeTypeIsochronous,
     STATUS_SUCCESS,
     USBD_STATUS_SUCCESS,
     {{0, 100}, {200, 200}, {400, 50}},
     {{0, 100}, {200, 200}, {400, 50}},
     3},
    // bcdUSB 0x0110: the interval counts frames.
    {"InAtFullSpeed",
     Speed::Full,
     0x82,
     UsbdPipeTypeIsochronous,
     STATUS_SUCCESS,
     USBD_STATUS_SUCCESS,
     {{0, 100}, {200, 200}, {400, 50}},
     {{0, 100}, {200, 200}, {400, 50}},
     12},
    // A packet that does not lie inside the buffer ends the packing.
    {"PacketPastTheBufferEndsThePacking",
     Speed::High,
     0x82,
     UsbdPipeTypeIsochronous,
     STATUS_SUCCESS,
     USBD_STATUS_SUCCESS,
     {{0, 100}, {200, 200}, {550, 100}},
     {{0, 100}, {200, 200}},
     3},
    {"OutReportsTheBufferLength",
     Speed::High,
     0x02,
     UsbdPipeTypeIsochronous,
     STATUS_SUCCESS,
     USBD_STATUS_SUCCESS,
     {{0, 100}, {200, 200}, {400, 50}},
     {{0, kIsoBufferBytes}},
     3},
    {"FailedAtABadStartFrame",
     Speed::High,
     0x82,
     UsbdPipeTypeIsochronous,
     STATUS_UNSUCCESSFUL,
     USBD_STATUS_BAD_START_FRAME,
     {{0, 100}, {200, 200}, {400, 50}},
     {},
     3},
    {"PipeThatIsNotIsochronous",
     Speed::High,
     0x82,
     UsbdPipeTypeBulk,
     STATUS_SUCCESS,
     USBD_STATUS_SUCCESS,
     {{0, 100}, {200, 200}, {400, 50}},
     {{0, 100}, {200, 200}, {400, 50}},
     0},
};

struct CompletionRecord {
    static VOID Callback(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames) {
        auto* record = static_cast<CompletionRecord*>(context);
        record->calls++;
        record->status = status;
        record->bytes = bytes;
        record->frames = frames;
    }
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG bytes = 0;
    ULONG frames = 0;
};

class TransportIsochronousCompletionTest : public ::testing::TestWithParam<IsoCompletionCase> {};

TEST_P(TransportIsochronousCompletionTest, PacksInPacketsCountsFramesAndLeavesTheUrbToItsSubmitter) {
    const IsoCompletionCase& c = GetParam();
    Machine machine(AtSpeed(c.speed));
    ASSERT_EQ(machine.Initialize(), STATUS_SUCCESS);
    TestUsbDevice& device = machine.Device();

    std::vector<UCHAR> before(kIsoBufferBytes);
    for (ULONG i = 0; i < kIsoBufferBytes; i++) before[i] = (UCHAR)(i * 7 + 1);
    std::vector<UCHAR> buffer = before;

    USBD_PIPE_INFORMATION pipe = {};
    pipe.EndpointAddress = c.endpoint;
    pipe.PipeType = c.pipeType;
    pipe.Interval = kIsoInterval;

    const ULONG count = (ULONG)c.packets.size();
    const USHORT size = (USHORT)GET_ISO_URB_SIZE(count);
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, USBA_POOL_TAG));
    ASSERT_NE(urb, nullptr);
    RtlZeroMemory(urb, size);
    urb->UrbIsochronousTransfer.Hdr.Length = size;
    urb->UrbIsochronousTransfer.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->UrbIsochronousTransfer.Hdr.Status = c.usbdStatus;
    urb->UrbIsochronousTransfer.TransferFlags = USB_ENDPOINT_DIRECTION_IN(c.endpoint) ? USBD_TRANSFER_DIRECTION_IN : 0;
    urb->UrbIsochronousTransfer.TransferBufferLength = kIsoBufferBytes;
    urb->UrbIsochronousTransfer.TransferBuffer = buffer.data();
    urb->UrbIsochronousTransfer.NumberOfPackets = count;
    for (ULONG i = 0; i < count; i++) {
        urb->UrbIsochronousTransfer.IsoPacket[i].Offset = c.packets[i].offset;
        urb->UrbIsochronousTransfer.IsoPacket[i].Length = c.packets[i].length;
    }

    CompletionRecord record;
    TransferContext* context = device.AllocateContext();
    ASSERT_NE(context, nullptr);
    *context = TransferContext{urb, &pipe, CompletionRecord::Callback, &record, &device};
    PIRP irp = IoAllocateIrp(machine.AudioPdo()->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    irp->IoStatus.Status = c.status;
    const ULONG freeIrps = device.GetFreeIrpCount();

    device.IncrementIoCount();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS answer = CUsbDevice::TransferCompletionRoutine(machine.AudioPdo(), irp, context);
    KeLowerIrql(old);

    EXPECT_EQ(answer, STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_EQ(device.urbCompletions, 1);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.frames, c.frames);
    std::vector<UCHAR> expected;
    for (const IsoPacket& range : c.packedFrom) {
        expected.insert(expected.end(), before.begin() + range.offset, before.begin() + range.offset + range.length);
    }
    EXPECT_EQ(record.bytes, (ULONG)expected.size());
    if (c.packedFrom.empty()) {
        EXPECT_EQ(buffer, before);  // a failed transfer is not packed
    } else {
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    }
    // The IRP is back in the pool and the request has ended.
    EXPECT_EQ(device.GetFreeIrpCount(), freeIrps + 1);
    EXPECT_EQ(device.GetOutstandingRequests(), 0u);
    // The URB is still the submitter's: freeing it here is its only release.
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_ISOCH_TRANSFER);
    ExFreePoolWithTag(urb, USBA_POOL_TAG);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransportIsochronousCompletionTest, ::testing::ValuesIn(kIsoCompletions),
                         [](const ::testing::TestParamInfo<IsoCompletionCase>& info) {
                             return std::string(info.param.name);
                         });

// ~CUsbDevice itself waits for a completion routine still running: the derived
// object does not wait here, and the transfer's callback, which runs after
// OnUrbComplete, is held until the destructor is seen waiting. A destructor
// that went on would delete the lookaside list and the IRP list that the
// routine then gives its context and its IRP back to.
TEST(TransportTest, TeardownWaitsForTransfersInFlight) {
    UnitConfig config;
    config.captureSource = qtr5sim::CaptureSource::TestSignal;
    Machine machine(config);
    PUSBD_PIPE_INFORMATION pipe = machine.OpenCapturePipe();
    ASSERT_NE(pipe, nullptr);

    struct HeldCallback {
        KEVENT entered;
        std::promise<void> release;
        std::atomic<bool> returned{false};
        static VOID Callback(NTSTATUS, ULONG, PVOID context, ULONG) {
            auto* held = static_cast<HeldCallback*>(context);
            KeSetEvent(&held->entered, IO_NO_INCREMENT, FALSE);
            held->release.get_future().wait_for(std::chrono::seconds(60));
            held->returned = true;
        }
    } held;
    KeInitializeEvent(&held.entered, NotificationEvent, FALSE);
    static std::vector<UCHAR> buffer(4096);
    ASSERT_EQ(machine.Device().SubmitTransfer(pipe, buffer.data(), 4096, 5, HeldCallback::Callback, &held),
              STATUS_SUCCESS);
    LARGE_INTEGER timeout;
    timeout.QuadPart = 3 * kTenSeconds;
    ASSERT_EQ(KeWaitForSingleObject(&held.entered, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);

    machine.Device().waitsInDestructor = false;
    PKEVENT drain = machine.Device().DrainEvent();
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        machine.DestroyDevice();
        destroyed = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!destroyed && !simkm::HasWaiters(drain) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(destroyed) << "~CUsbDevice returned while a completion routine ran";
    held.release.set_value();
    destroyer.join();
    EXPECT_TRUE(held.returned);
}

TEST(TransportTest, PipeRequestsNeedAPipeAndPassiveLevel) {
    Machine machine;
    PUSBD_PIPE_INFORMATION pipe = machine.OpenCapturePipe();
    ASSERT_NE(pipe, nullptr);

    EXPECT_EQ(machine.Device().ResetPipe(nullptr), STATUS_INVALID_PARAMETER);
    USBD_PIPE_INFORMATION noHandle = {};
    EXPECT_EQ(machine.Device().AbortPipe(&noHandle), STATUS_INVALID_PARAMETER);

    const size_t sent = machine.UrbCount();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS atDispatch = machine.Device().ResetPipe(pipe);
    KeLowerIrql(old);
    EXPECT_EQ(atDispatch, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(machine.UrbCount(), sent);

    // A stalled endpoint is usable again after a reset.
    machine.Unit().StallEndpoint(kCaptureEndpoint);
    EXPECT_TRUE(machine.Unit().EndpointHalted(kCaptureEndpoint));
    EXPECT_EQ(machine.Device().ResetPipe(pipe), STATUS_SUCCESS);
    EXPECT_FALSE(machine.Unit().EndpointHalted(kCaptureEndpoint));
}

}  // namespace
