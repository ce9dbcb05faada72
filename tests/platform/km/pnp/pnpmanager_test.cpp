// The PnP manager with a root-enumerated test device: driver choice and
// loading, start, stop, surprise and orderly removal, unload, and the
// device power sequence.
#include "pnptestdriver.h"

#include <gtest/gtest.h>
#include <simkm/devices.h>
#include <simkm/iouser.h>
#include <simkm/machine.h>
#include <simkm/pnp.h>
#include <simkm/registry.h>

#include <set>

namespace {

using simkm::devices::DeviceState;
using Names = std::vector<std::string>;

// Table cases print as their name.
template <typename Case>
requires requires(const Case& c) { c.name; }
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as the case structs. The constraint keeps it from competing for types that have no name member.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr const char16_t* kHardwareId = u"ROOT\\PNPTEST";

// Each test boots its own simulated machine and shuts it down again, so driver loads, device nodes
// and registered services are set up afresh by every test that needs them.
class PnpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In this style a death test's child process starts over and reruns the test up to the
        // dying statement, instead of continuing from a fork of a process whose machine already
        // has threads running.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        simkm::Boot();
    }
    void TearDown() override {
        // Devices a test left go the ordinary way, so that their drivers unload.
        for (auto& d : simkm::devices::Devices()) simkm::devices::RemoveRootDevice(d.pdo);
        // RemoveRootDevice only reports the removal and the work happens on another thread, so the
        // machine may not shut down before that work has finished.
        simkm::devices::WaitForIdle();
        simkm::Shutdown();
        // Tests use the same instance IDs again and again, starting at ROOT\PNPTEST\0000, so no
        // node may carry over into the next test.
        simkm::pnp::ResetDeviceNodes();
    }

    // Behaviour goes in before the service is registered, because a device that arrives can load
    // the driver at once. The hardware ID the tests use is second in the list, so matching has to
    // look past the first entry. A failed ASSERT leaves only this helper, not the calling test.
    void Register(const pnptest::Behaviour& behaviour = {}) {
        pnptest::Reset(behaviour);
        ASSERT_EQ(pnptest::RegisterService({u"pnptest\\other", kHardwareId}), STATUS_SUCCESS);
    }

    // Returns once the machine is idle, so the driver has been loaded and the start has succeeded
    // or failed by then. The digit is appended as a character: n = 2 gives ROOT\PNPTEST\0002, and
    // n must stay within 0 to 9. Devices present together need different values of n. The checks
    // are EXPECT because ASSERT cannot be used in a function that returns a value.
    PDEVICE_OBJECT AddRoot(int n = 0, const char16_t* hardwareId = kHardwareId) {
        simkm::pnp::DeviceNodeInfo info;
        info.instanceId = std::u16string(u"ROOT\\PNPTEST\\000") + char16_t(u'0' + n);
        info.hardwareIds = {hardwareId};
        PDEVICE_OBJECT pdo = nullptr;
        EXPECT_EQ(simkm::devices::CreateRootDevice(info, &pdo), STATUS_SUCCESS);
        EXPECT_TRUE(simkm::devices::WaitForIdle());
        return pdo;
    }

    // Fails the test if the device is no longer known, so use Known where its absence is a valid
    // outcome.
    static DeviceState StateOf(PDEVICE_OBJECT pdo) {
        simkm::devices::DeviceStatus status;
        EXPECT_TRUE(simkm::devices::FindDevice(pdo, &status));
        return status.state;
    }

    static bool Known(PDEVICE_OBJECT pdo) {
        simkm::devices::DeviceStatus status;
        return simkm::devices::FindDevice(pdo, &status);
    }

    // Reports the device as physically gone and waits for the consequences. The device can still
    // be known afterwards if open files hold it. Once it is gone, the tests use the pointer only
    // as a key for lookups and never dereference it.
    void Gone(PDEVICE_OBJECT pdo) {
        simkm::devices::RemoveRootDevice(pdo);
        ASSERT_TRUE(simkm::devices::WaitForIdle());
    }

    // Expects exactly one published interface, so it suits tests with a single started device.
    // With none it returns a null file instead of indexing an empty list.
    static std::shared_ptr<simkm::io::UserFile> Open() {
        auto interfaces = simkm::pnp::Interfaces(&pnptest::kInterface, true);
        EXPECT_EQ(interfaces.size(), 1u);
        std::shared_ptr<simkm::io::UserFile> file;
        if (interfaces.empty()) return file;
        EXPECT_EQ(simkm::io::OpenInterfacePath(interfaces[0].userPath, GENERIC_READ, 0, &file), STATUS_SUCCESS);
        return file;
    }
};

TEST_F(PnpTest, ArrivalLoadsTheDriverAddsAndStartsTheDeviceOnOnePassiveThread) {
    Register();
    simkm::registry::KeyRef parameters;
    // The key must exist before the device arrives, since DriverEntry reads it while the driver
    // loads.
    ASSERT_EQ(simkm::registry::CreateKey(nullptr,
                                         u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\pnptest\\"
                                         u"Parameters",
                                         false, &parameters, nullptr),
              STATUS_SUCCESS);
    // The size is in bytes and counts the terminator: five letters plus one null, two bytes each,
    // make 12.
    simkm::registry::SetValue(parameters, u"Greeting", REG_SZ, u"hello", 12);

    PDEVICE_OBJECT pdo = AddRoot();
    EXPECT_EQ(pnptest::EventNames(), (Names{"DriverEntry", "AddDevice", "START", "QUERY_CAPABILITIES"}));
    EXPECT_EQ(pnptest::RegistryPath(), u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\pnptest");
    EXPECT_EQ(pnptest::ParameterSeen(), u"hello");
    EXPECT_EQ(pnptest::ResourceCountSeen(), 0u);  // an empty list, not none
    std::set<std::thread::id> threads;
    for (auto& e : pnptest::Events()) {
        EXPECT_EQ(e.irql, PASSIVE_LEVEL) << e.what;
        threads.insert(e.thread);
        // Only these two events come from an IRP. DriverEntry and AddDevice are recorded with a
        // default preset that says nothing about the manager.
        if (e.what == "START" || e.what == "QUERY_CAPABILITIES") {
            EXPECT_EQ(e.preset, STATUS_NOT_SUPPORTED) << e.what;
        }
    }
    // All four events share one thread, and it is not the test's own: arrival is handled by the
    // machine, not inside CreateRootDevice's caller.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());

    simkm::devices::DeviceStatus status;
    ASSERT_TRUE(simkm::devices::FindDevice(pdo, &status));
    EXPECT_EQ(status.state, DeviceState::Started);
    EXPECT_EQ(status.service, "pnptest");
    // The test driver passes the capabilities query down untouched, so the value can only have
    // been filled in below it.
    EXPECT_EQ(status.capabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);  // the root PDO's answer
    ULONG type = 0;
    std::vector<UCHAR> service;
    ASSERT_TRUE(simkm::pnp::RegistryProperty(u"ROOT\\PNPTEST\\0000", 0x04 /* SPDRP_SERVICE */, &type, &service));
    // Building the string from a bare pointer reads up to the null, so the property has to be
    // stored with its terminator.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(service.data())), u"pnptest");
    EXPECT_TRUE(simkm::devices::DriverLoaded("pnptest"));
}

// The ID matches neither of the two registered ones, so the driver is not even loaded and no event
// appears. The device itself stays known, without a driver, until it is reported gone.
TEST_F(PnpTest, ADeviceNoServiceMatchesGetsNoDriver) {
    Register();
    PDEVICE_OBJECT pdo = AddRoot(0, u"ROOT\\SOMETHINGELSE");
    EXPECT_EQ(StateOf(pdo), DeviceState::NoDriver);
    EXPECT_TRUE(pnptest::Events().empty());
    Gone(pdo);
    EXPECT_FALSE(Known(pdo));
}

// One way for an arrival to fail, with the device state and the complete event list it must lead
// to.
struct StartFailure {
    const char* name;
    pnptest::Behaviour behaviour;
    DeviceState state;
    Names events;
};

class StartFailureTest : public PnpTest, public ::testing::WithParamInterface<StartFailure> {};

// The events and the unload are checked before Gone, which shows that the failed arrival itself
// cleans up and does not wait for the device to be removed.
TEST_P(StartFailureTest, LeavesNoStackAndUnloadsTheDriver) {
    const StartFailure& c = GetParam();
    Register(c.behaviour);
    PDEVICE_OBJECT pdo = AddRoot();
    EXPECT_EQ(StateOf(pdo), c.state);
    EXPECT_EQ(pnptest::EventNames(), c.events);
    EXPECT_FALSE(simkm::devices::DriverLoaded("pnptest"));
    Gone(pdo);
    EXPECT_FALSE(Known(pdo));
}

// The cleanup grows with the progress made. A failed DriverEntry gets no Unload, a failed
// AddDevice leaves no stack to remove but a loaded driver to unload, and a failed start needs
// REMOVE first because the FDO is already attached.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    ::testing::Values(StartFailure{"EntryFails", {.failEntry = true}, DeviceState::NoDriver, {"DriverEntry"}},
                      StartFailure{"AddDeviceFails",
                                   {.failAddDevice = true},
                                   DeviceState::NoDriver,
                                   {"DriverEntry", "AddDevice", "Unload"}},
                      StartFailure{"StartFails",
                                   {.failStart = true},
                                   DeviceState::StartFailed,
                                   {"DriverEntry", "AddDevice", "START", "REMOVE", "Unload"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpTest, SurpriseRemovalWithoutOpenFilesRemovesAtOnceAndUnloads) {
    Register();
    PDEVICE_OBJECT pdo = AddRoot();
    Gone(pdo);
    EXPECT_EQ(pnptest::EventNames(), (Names{"DriverEntry", "AddDevice", "START", "QUERY_CAPABILITIES",
                                            "SURPRISE_REMOVAL", "REMOVE", "Unload"}));
    EXPECT_FALSE(Known(pdo));
    EXPECT_FALSE(simkm::devices::DriverLoaded("pnptest"));
}

// Two files are opened so that closing the first proves nothing happens while one remains. REMOVE
// and Unload follow only after the second close, and until then the device stays known as
// SurpriseRemoved.
TEST_F(PnpTest, SurpriseRemovalWaitsForTheLastFileToClose) {
    Register();
    PDEVICE_OBJECT pdo = AddRoot();
    auto first = Open();
    auto second = Open();
    Gone(pdo);
    EXPECT_EQ(StateOf(pdo), DeviceState::SurpriseRemoved);
    EXPECT_EQ(pnptest::EventNames().back(), "SURPRISE_REMOVAL");
    simkm::io::CloseUserFile(first);
    ASSERT_TRUE(simkm::devices::WaitForIdle());
    EXPECT_EQ(pnptest::EventNames().back(), "SURPRISE_REMOVAL");
    simkm::io::CloseUserFile(second);
    ASSERT_TRUE(simkm::devices::WaitForIdle());
    EXPECT_EQ(pnptest::EventNames().back(), "Unload");
    EXPECT_FALSE(Known(pdo));
}

// PnP requests for a device never overlap: a removal reported while the start
// runs waits for it, and a start that failed gets no surprise removal.
struct RemovalDuringStart {
    const char* name;
    bool startFails;
    // Events expected after the first three, which are the same in both cases.
    Names after;
};

class RemovalDuringStartTest : public PnpTest, public ::testing::WithParamInterface<RemovalDuringStart> {};

TEST_P(RemovalDuringStartTest, WaitsForTheStart) {
    Register({.holdStart = true});
    simkm::pnp::DeviceNodeInfo info;
    info.instanceId = u"ROOT\\PNPTEST\\0000";
    info.hardwareIds = {kHardwareId};
    PDEVICE_OBJECT pdo = nullptr;
    // AddRoot is no use here: it waits for the machine to be idle, which cannot happen while the
    // start is held. This call returns with the start still to run.
    ASSERT_EQ(simkm::devices::CreateRootDevice(info, &pdo), STATUS_SUCCESS);
    ASSERT_TRUE(pnptest::WaitUntilStartHeld());
    simkm::devices::RemoveRootDevice(pdo);
    // The removal has been reported, yet START is still the last event because the driver has not
    // returned from it.
    EXPECT_EQ(pnptest::EventNames().back(), "START");
    pnptest::ReleaseStart(GetParam().startFails);
    ASSERT_TRUE(simkm::devices::WaitForIdle());
    Names events = pnptest::EventNames();
    // Skipping three entries is valid because the start was seen to be held, so at least these
    // three events have been recorded.
    Names tail(events.begin() + 3, events.end());  // after DriverEntry, AddDevice, START
    EXPECT_EQ(tail, GetParam().after);
    EXPECT_FALSE(Known(pdo));
}

// A start that succeeds is carried through to its capabilities query before the surprise removal
// is sent. One that fails goes straight to REMOVE.
INSTANTIATE_TEST_SUITE_P(Cases, RemovalDuringStartTest,
                         ::testing::Values(RemovalDuringStart{"StartSucceeds",
                                                              false,
                                                              {"QUERY_CAPABILITIES", "SURPRISE_REMOVAL", "REMOVE",
                                                               "Unload"}},
                                           RemovalDuringStart{"StartFails", true, {"REMOVE", "Unload"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpTest, OrderlyRemovalQueriesThenRemoves) {
    Register();
    PDEVICE_OBJECT pdo = AddRoot();
    EXPECT_EQ(simkm::devices::RemoveDevice(pdo), STATUS_SUCCESS);
    Names events = pnptest::EventNames();
    // The first four events belong to the arrival: DriverEntry, AddDevice, START and
    // QUERY_CAPABILITIES. RemoveDevice has finished its work when it returns, so no wait is
    // needed.
    EXPECT_EQ(Names(events.begin() + 4, events.end()), (Names{"QUERY_REMOVE", "REMOVE", "Unload"}));
    EXPECT_EQ(StateOf(pdo), DeviceState::Removed);  // still present, without a stack
    // Without a stack there is nothing left to query, so a second orderly removal is refused. Only
    // reporting the device gone makes it unknown.
    EXPECT_EQ(simkm::devices::RemoveDevice(pdo), STATUS_INVALID_DEVICE_STATE);
    Gone(pdo);
    EXPECT_FALSE(Known(pdo));
}

TEST_F(PnpTest, OrderlyRemovalIsVetoedByTheDriverOrByAnOpenFile) {
    Register({.failQueryRemove = true});
    PDEVICE_OBJECT pdo = AddRoot();
    EXPECT_EQ(simkm::devices::RemoveDevice(pdo), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pnptest::EventNames().back(), "CANCEL_REMOVE");
    EXPECT_EQ(StateOf(pdo), DeviceState::Started);

    // Clears the driver's veto, so the next refusal can come only from the open file. The driver
    // still sees the query and agrees, and must then be told that the removal is cancelled.
    pnptest::Reset();
    auto file = Open();
    EXPECT_EQ(simkm::devices::RemoveDevice(pdo), STATUS_DEVICE_BUSY);
    EXPECT_EQ(pnptest::EventNames(), (Names{"QUERY_REMOVE", "CANCEL_REMOVE"}));
    EXPECT_EQ(StateOf(pdo), DeviceState::Started);
    simkm::io::CloseUserFile(file);
    EXPECT_EQ(simkm::devices::RemoveDevice(pdo), STATUS_SUCCESS);
}

TEST_F(PnpTest, StopSendsQueryStopStopAndStartsAgain) {
    Register();
    PDEVICE_OBJECT pdo = AddRoot();
    // Drops the arrival events, so that the list below begins with the stop. The device and its
    // driver are not touched.
    pnptest::Reset();
    EXPECT_EQ(simkm::devices::StopDevice(pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnptest::EventNames(), (Names{"QUERY_STOP", "STOP", "START", "QUERY_CAPABILITIES"}));
    EXPECT_EQ(StateOf(pdo), DeviceState::Started);
    // STOP disabled the interface and the second START enabled the one already registered, so
    // there is still one and not two.
    EXPECT_EQ(simkm::pnp::Interfaces(&pnptest::kInterface, true).size(), 1u);
}

TEST_F(PnpTest, AVetoedStopIsCancelledAndAFailedRestartRemovesTheStack) {
    Register({.failQueryStop = true});
    PDEVICE_OBJECT pdo = AddRoot();
    EXPECT_EQ(simkm::devices::StopDevice(pdo), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pnptest::EventNames().back(), "CANCEL_STOP");
    EXPECT_EQ(StateOf(pdo), DeviceState::Started);

    // failStart is set only now because the first start had to succeed. The query and STOP go
    // through, the restart fails, and StopDevice returns the error that the driver gave for START.
    pnptest::Reset({.failStart = true});
    EXPECT_EQ(simkm::devices::StopDevice(pdo), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(pnptest::EventNames(), (Names{"QUERY_STOP", "STOP", "START", "REMOVE", "Unload"}));
    EXPECT_EQ(StateOf(pdo), DeviceState::StartFailed);
}

// Unload has to wait for the last of the three devices. The load count adds up over the whole
// test, so it stays at 1 for three devices and reaches 2 only when a device arrives after the
// unload.
TEST_F(PnpTest, SeveralDevicesShareOneLoadOfTheDriver) {
    Register();
    PDEVICE_OBJECT a = AddRoot(0), b = AddRoot(1), c = AddRoot(2);
    EXPECT_EQ(simkm::devices::DriverLoadCount("pnptest"), 1u);
    Gone(a);
    Gone(b);
    EXPECT_TRUE(simkm::devices::DriverLoaded("pnptest"));
    EXPECT_EQ(StateOf(c), DeviceState::Started);
    Gone(c);
    EXPECT_FALSE(simkm::devices::DriverLoaded("pnptest"));
    EXPECT_EQ(pnptest::EventNames().back(), "Unload");
    // The next device loads it again.
    AddRoot(3);
    EXPECT_EQ(simkm::devices::DriverLoadCount("pnptest"), 2u);
}

TEST_F(PnpTest, PoolLeftByTheDriverStopsTheMachineAtUnload) {
    Register({.leakAtRemove = true});
    PDEVICE_OBJECT pdo = AddRoot();
    // Gone runs only in the child process, on the device that the child created for itself when it
    // reran the test. In this process the device is still started and the leak is still switched
    // on, hence the Reset that follows.
    EXPECT_DEATH(Gone(pdo), "POOL_LEAK_AT_TEARDOWN");
    pnptest::Reset();  // this process's device goes without the leak
}

TEST_F(PnpTest, RegistrationRefusesBadAndDuplicateServices) {
    Register();
    simkm::devices::DriverService s;
    s.name = "PNPTEST";  // names compare without regard to case
    s.entry = pnptest::DriverEntry;
    s.hardwareIds = {u"X"};
    EXPECT_EQ(simkm::devices::RegisterDriverService(s), STATUS_OBJECT_NAME_COLLISION);
    // Each step leaves a single reason for refusal: the new name rules out the collision, and the
    // IDs are put back before the entry point is cleared.
    s.name = "other";
    s.hardwareIds = {};
    EXPECT_EQ(simkm::devices::RegisterDriverService(s), STATUS_INVALID_PARAMETER);
    s.hardwareIds = {u"X"};
    s.entry = nullptr;
    EXPECT_EQ(simkm::devices::RegisterDriverService(s), STATUS_INVALID_PARAMETER);
}

// --- power

TEST_F(PnpTest, PowerDownAndUpQueriesThenSets) {
    Register();
    PDEVICE_OBJECT pdo = AddRoot();
    pnptest::Reset();
    EXPECT_EQ(simkm::devices::SetDevicePower(pdo, PowerDeviceD3), STATUS_SUCCESS);
    simkm::devices::DeviceStatus status;
    ASSERT_TRUE(simkm::devices::FindDevice(pdo, &status));
    EXPECT_EQ(status.powerState, PowerDeviceD3);
    EXPECT_EQ(simkm::devices::SetDevicePower(pdo, PowerDeviceD0), STATUS_SUCCESS);
    // Both directions go through a query before the set, also the return to D0.
    EXPECT_EQ(pnptest::EventNames(), (Names{"QUERY_POWER D3", "SET_POWER D3", "QUERY_POWER D0", "SET_POWER D0"}));
    for (auto& e : pnptest::Events()) {
        EXPECT_EQ(e.irql, PASSIVE_LEVEL);
        EXPECT_EQ(e.preset, STATUS_NOT_SUPPORTED) << e.what;
    }
    auto log = simkm::devices::IrpLog(pdo);
    // Reset clears only the test driver's own record, so the device's IRP log may hold earlier
    // requests as well. It must contain at least the two queries and two sets, with the last set
    // at the end.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.back().major, IRP_MJ_POWER);
    EXPECT_EQ(log.back().minor, IRP_MN_SET_POWER);
    EXPECT_EQ(log.back().powerState, PowerDeviceD0);
    EXPECT_EQ(log.back().status, STATUS_SUCCESS);
}

// A refused change to D3, which either the driver or the machine can cause, and the status that
// the caller must get.
struct PowerVeto {
    const char* name;
    bool driverFails;
    bool machineVetoes;
    NTSTATUS answer;
};

class PowerVetoTest : public PnpTest, public ::testing::WithParamInterface<PowerVeto> {};

// After a refused query the state in force, D0, is set again, so a driver that had prepared for D3
// learns that it stays where it was. The sequence is the same whoever refused.
TEST_P(PowerVetoTest, SetsTheUnchangedStateInstead) {
    const PowerVeto& c = GetParam();
    Register({.failQueryPower = c.driverFails});
    PDEVICE_OBJECT pdo = AddRoot();
    // Reset replaces the whole Behaviour, so the veto has to be passed again or the query would
    // succeed.
    pnptest::Reset({.failQueryPower = c.driverFails});
    EXPECT_EQ(simkm::devices::SetDevicePower(pdo, PowerDeviceD3, c.machineVetoes), c.answer);
    EXPECT_EQ(pnptest::EventNames(), (Names{"QUERY_POWER D3", "SET_POWER D0"}));
    simkm::devices::DeviceStatus status;
    ASSERT_TRUE(simkm::devices::FindDevice(pdo, &status));
    EXPECT_EQ(status.powerState, PowerDeviceD0);
}

// In the first case the status is the one with which the driver completes the query. In the second
// the driver agrees and the status comes from the machine.
INSTANTIATE_TEST_SUITE_P(Cases, PowerVetoTest,
                         ::testing::Values(PowerVeto{"DriverFailsTheQuery", true, false, STATUS_DEVICE_BUSY},
                                           PowerVeto{"MachineVetoes", false, true, STATUS_POWER_STATE_INVALID}),
                         [](const auto& info) { return std::string(info.param.name); });

// The failed start leaves the device known but without a stack. The last call shows that the
// requested power state is checked before the device state, since the same device would otherwise
// give STATUS_INVALID_DEVICE_STATE.
TEST_F(PnpTest, RequestsNeedAStartedDevice) {
    Register({.failStart = true});
    PDEVICE_OBJECT pdo = AddRoot();
    EXPECT_EQ(simkm::devices::SetDevicePower(pdo, PowerDeviceD3), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(simkm::devices::StopDevice(pdo), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(simkm::devices::RemoveDevice(pdo), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(simkm::devices::SetDevicePower(pdo, PowerDeviceUnspecified), STATUS_INVALID_PARAMETER_2);
}

}  // namespace
