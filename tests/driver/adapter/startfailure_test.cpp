// The start's failure paths: every allocation of the driver's start failed in
// turn, each time the unit ends started (perhaps without a filter) or not at
// all, and its removal leaves no pool behind; a failed PortCls initialisation
// leaves PortCls's routines in place and no trace provider registered.
#include "drivermachine.h"

#include "clientpath.h"
#include "sim/malformedsets.h"

#include <simkm/debuglog.h>
#include <wpptrace.h>

extern WPP_PROVIDER WppControl_vrqtr5audio;

namespace {

using namespace adaptertest;

UnitConfig AudioOnly() {
    UnitConfig config;
    config.midiFunction = false;
    return config;
}

class AllocationFailureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(AllocationFailureTest, EachFailureEndsCleanly) {
    const char* tag = GetParam();
    DriverMachine machine;
    size_t before = simkm::pool::TotalAllocations(tag);
    machine.Unplug(machine.Plug(AudioOnly()));
    const size_t made = simkm::pool::TotalAllocations(tag) - before;
    ASSERT_GT(made, 0u);

    for (unsigned n = 1; n <= made; n++) {
        SCOPED_TRACE(n);
        simkm::pool::FailAllocation(tag, n);
        auto port = machine.Plug(AudioOnly());
        simkm::pool::ClearFaults();
        PDEVICE_OBJECT pdo = machine.Pdo(port);
        DeviceState state = DriverMachine::StateOf(pdo);
        EXPECT_TRUE(state == DeviceState::Started || state == DeviceState::StartFailed ||
                    state == DeviceState::NoDriver)
            << simkm::devices::DeviceStateName(state);
        if (state == DeviceState::Started) {
            std::vector<std::u16string> subdevices = DriverMachine::Subdevices(pdo);
            EXPECT_TRUE(subdevices.empty() || subdevices == Names({u"wave_44100"}));
            EXPECT_NE(DriverMachine::Adapter(pdo), nullptr);
        }
        machine.Unplug(port);
        EXPECT_FALSE(simkm::devices::DriverLoaded(qtr5tools::kAudioDriverService));
        for (const std::string& driverTag : qtr5tools::AudioDriverPoolTags()) {
            EXPECT_EQ(simkm::pool::OutstandingAllocations(driverTag.c_str()), 0u) << driverTag;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tags, AllocationFailureTest, ::testing::Values("PcCr", "USBA", "datr", "PcPt", "PcDv", "PcRl"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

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
    } hooks[] = {{IRP_MJ_PNP, DispatchPnp},       {IRP_MJ_CREATE, DispatchCreate},
                 {IRP_MJ_CLEANUP, DispatchCleanup}, {IRP_MJ_CLOSE, DispatchClose},
                 {IRP_MJ_READ, DispatchRead},     {IRP_MJ_WRITE, DispatchWrite},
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
