// The start's failure paths: every allocation of the driver's start (IRPs of
// the USB model included, with and without the MIDI function) failed in turn,
// each time the unit ends started (perhaps without a filter) or not at all,
// and its removal leaves no pool behind; a failed power registration fails the
// start and gives the adapter back; a failed PortCls initialisation leaves
// PortCls's routines in place and no trace provider registered.
#include "drivermachine.h"

#include "client/clientpath.h"
#include "sim/malformedsets.h"

#include <simkm/debuglog.h>
#include <simkm/portcls.h>
#include <wpptrace.h>

extern WPP_PROVIDER WppControl_vrqtr5audio;

namespace {

using namespace adaptertest;

UnitConfig AudioOnly() {
    UnitConfig config;
    config.midiFunction = false;
    return config;
}

struct AllocationCase {
    const char* name;
    const char* tag;
    bool midi;  // the unit's MIDI function is plugged too
};

void PrintTo(const AllocationCase& c, std::ostream* os) { *os << c.name; }

class AllocationFailureTest : public ::testing::TestWithParam<AllocationCase> {};

// Every function ends started (its one subdevice or none) or not started at all.
void ExpectStartedOrNot(PDEVICE_OBJECT pdo, const std::vector<std::u16string>& subdevice) {
    DeviceState state = DriverMachine::StateOf(pdo);
    EXPECT_TRUE(state == DeviceState::Started || state == DeviceState::StartFailed || state == DeviceState::NoDriver)
        << simkm::devices::DeviceStateName(state);
    if (state == DeviceState::Started) {
        std::vector<std::u16string> subdevices = DriverMachine::Subdevices(pdo);
        EXPECT_TRUE(subdevices.empty() || subdevices == subdevice);
        EXPECT_NE(DriverMachine::Adapter(pdo), nullptr);
    }
}

TEST_P(AllocationFailureTest, EachFailureEndsCleanly) {
    const AllocationCase& c = GetParam();
    const UnitConfig config = c.midi ? UnitConfig{} : AudioOnly();
    DriverMachine machine;
    size_t before = simkm::pool::TotalAllocations(c.tag);
    machine.Unplug(machine.Plug(config));
    const size_t made = simkm::pool::TotalAllocations(c.tag) - before;
    ASSERT_GT(made, 0u);

    for (unsigned n = 1; n <= made; n++) {
        SCOPED_TRACE(n);
        simkm::pool::FailAllocation(c.tag, n);
        auto port = machine.Plug(config);
        simkm::pool::ClearFaults();
        ExpectStartedOrNot(machine.Pdo(port, 0), Names({u"wave_44100"}));
        if (c.midi) ExpectStartedOrNot(machine.Pdo(port, 1), Names({u"Midi"}));
        machine.Unplug(port);
        EXPECT_FALSE(simkm::devices::DriverLoaded(qtr5tools::kAudioDriverService));
        for (const std::string& driverTag : qtr5tools::AudioDriverPoolTags()) {
            EXPECT_EQ(simkm::pool::OutstandingAllocations(driverTag.c_str()), 0u) << driverTag;
        }
        EXPECT_EQ(simkm::pool::OutstandingAllocations("Irp "), 0u);
    }
}

const AllocationCase kAllocations[] = {
    {"PcCr", "PcCr", false},       {"USBA", "USBA", false},        {"datr", "datr", false},
    {"PcPt", "PcPt", false},       {"PcDv", "PcDv", false},        {"PcRl", "PcRl", false},
    {"Irp", "Irp ", false},        {"WithMidiPcCr", "PcCr", true}, {"WithMidiUSBA", "USBA", true},
    {"WithMidiIrp", "Irp ", true},
};

INSTANTIATE_TEST_SUITE_P(Tags, AllocationFailureTest, ::testing::ValuesIn(kAllocations),
                         [](const ::testing::TestParamInfo<AllocationCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(StartFailureTest, NoAdapterMemoryFailsTheStart) {
    DriverMachine machine;
    simkm::pool::FailAllocation("PcCr", 1);
    auto port = machine.Plug(AudioOnly());
    simkm::pool::ClearFaults();
    EXPECT_EQ(DriverMachine::StateOf(machine.Pdo(port)), DeviceState::StartFailed);
    simkm::devices::DeviceStatus status;
    ASSERT_TRUE(simkm::devices::FindDevice(machine.Pdo(port), &status));
    EXPECT_EQ(status.startStatus, STATUS_INSUFFICIENT_RESOURCES);
}

// The start fails with the registration's status and gives back the adapter:
// the driver, kept loaded by another unit, holds no more pool than before.
TEST(StartFailureTest, AFailedPowerRegistrationFailsTheStartAndKeepsNoAdapter) {
    DriverMachine machine;
    machine.Plug(WithSerial(1, AudioOnly()));
    const std::vector<std::string> tags = qtr5tools::AudioDriverPoolTags();
    std::vector<size_t> before;
    for (const std::string& tag : tags) before.push_back(simkm::pool::OutstandingAllocations(tag.c_str()));

    simkm::portcls::FailNextPowerRegistration(STATUS_DEVICE_POWER_FAILURE);
    auto port = machine.Plug(WithSerial(2, AudioOnly()));
    simkm::portcls::ClearFaults();
    simkm::devices::DeviceStatus status;
    ASSERT_TRUE(simkm::devices::FindDevice(machine.Pdo(port), &status));
    EXPECT_EQ(status.state, DeviceState::StartFailed);
    EXPECT_EQ(status.startStatus, STATUS_DEVICE_POWER_FAILURE);
    EXPECT_TRUE(DriverMachine::Subdevices(machine.Pdo(port)).empty());
    for (size_t i = 0; i < tags.size(); i++) {
        EXPECT_EQ(simkm::pool::OutstandingAllocations(tags[i].c_str()), before[i]) << tags[i];
    }

    // The next start of that unit is a whole one.
    machine.Unplug(port);
    port = machine.Plug(WithSerial(2, AudioOnly()));
    EXPECT_EQ(DriverMachine::StateOf(machine.Pdo(port)), DeviceState::Started);
    EXPECT_NE(DriverMachine::Adapter(machine.Pdo(port)), nullptr);
}

TEST(StartFailureTest, AMalformedUnitFailsTheStartWithTheModelsStatus) {
    DriverMachine machine;
    auto port = machine.Plug(qtr5sim::MalformedUnit(AudioOnly(), qtr5sim::Malformation::TerminalLinkWrongKind));
    simkm::devices::DeviceStatus status;
    ASSERT_TRUE(simkm::devices::FindDevice(machine.Pdo(port), &status));
    EXPECT_EQ(status.state, DeviceState::StartFailed);
    EXPECT_EQ(status.startStatus, STATUS_NOT_SUPPORTED);
}

TEST(StartFailureTest, AFailedPortClsInitialisationLoadsNoDriver) {
    DriverMachine machine;
    simkm::debuglog::Clear();
    simkm::pool::FailAllocation("PcDr", 1);  // PortCls's record of the driver
    auto port = machine.Plug(AudioOnly());
    simkm::pool::ClearFaults();
    EXPECT_EQ(DriverMachine::StateOf(machine.Pdo(port)), DeviceState::NoDriver);
    EXPECT_EQ(simkm::debuglog::Count("UsbAudio!DriverEntry"), 1u);
    EXPECT_EQ(simkm::debuglog::Count("UsbAudio!DriverUnload"), 0u);
    // No unload follows a failed entry, so the entry gave up its trace provider.
    EXPECT_EQ(WppControl_vrqtr5audio.Initialized, 0);
}

// DriverEntry on a driver object of the test's: the dispatch table it leaves.
struct EntryCase {
    const char* name;
    bool failPortCls;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class DriverEntryTest : public ::testing::TestWithParam<EntryCase> {
protected:
    void SetUp() override { simkm::Boot(); }
    void TearDown() override {
        simkm::pool::ClearFaults();
        simkm::Shutdown();
    }
};

TEST_P(DriverEntryTest, OwnRoutinesOnlyAfterPortClsAgreed) {
    const EntryCase& c = GetParam();
    DRIVER_EXTENSION extension = {};
    DRIVER_OBJECT driver = {};
    driver.DriverExtension = &extension;
    extension.DriverObject = &driver;
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vrqtr5audio");
    if (c.failPortCls) simkm::pool::FailAllocation("PcDr", 1);

    NTSTATUS status = DriverEntry(&driver, &path);
    EXPECT_EQ(NT_SUCCESS(status), !c.failPortCls);
    EXPECT_EQ(driver.DriverUnload, DriverUnload);
    EXPECT_EQ(extension.AddDevice, AddDevice);
    struct Hook {
        UCHAR major;
        PDRIVER_DISPATCH own;
    } hooks[] = {{IRP_MJ_PNP, DispatchPnp},
                 {IRP_MJ_CREATE, DispatchCreate},
                 {IRP_MJ_CLEANUP, DispatchCleanup},
                 {IRP_MJ_CLOSE, DispatchClose},
                 {IRP_MJ_READ, DispatchRead},
                 {IRP_MJ_WRITE, DispatchWrite},
                 {IRP_MJ_DEVICE_CONTROL, DispatchDeviceControl}};
    for (const Hook& hook : hooks) {
        EXPECT_EQ(driver.MajorFunction[hook.major], c.failPortCls ? PcDispatchIrp : hook.own) << int(hook.major);
    }
    EXPECT_EQ(driver.MajorFunction[IRP_MJ_POWER], PcDispatchIrp);
    EXPECT_EQ(WppControl_vrqtr5audio.Initialized, c.failPortCls ? 0 : 1);
    if (!c.failPortCls) {
        driver.DriverUnload(&driver);  // PortCls's unload runs too and frees its record
        EXPECT_EQ(simkm::pool::OutstandingAllocations("PcDr"), 0u);
        EXPECT_EQ(WppControl_vrqtr5audio.Initialized, 0);
    }
}

const EntryCase kEntries[] = {{"PortClsAgrees", false}, {"PortClsFails", true}};

INSTANTIATE_TEST_SUITE_P(Entry, DriverEntryTest, ::testing::ValuesIn(kEntries),
                         [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

}  // namespace
