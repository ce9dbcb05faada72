// PortCls with a fake adapter driver on root-enumerated devices: start and
// subdevice interfaces, unregistration and a second registration, the power
// sequence with vetoes, surprise and orderly removal, stop, several devices.
#include "fakeadapter.h"

#include <gtest/gtest.h>
#include <simkm/devices.h>
#include <simkm/machine.h>
#include <simkm/pnp.h>
#include <simkm/pool.h>
#include <simkm/portcls.h>

namespace {

using simkm::devices::DeviceState;
using Names = std::vector<std::string>;

// GoogleTest finds this overload by argument-dependent lookup, so a failing parameterised case is
// reported by its name and not as a dump of bytes. The constraint limits it to types with a name
// member, which leaves the printing of other parameter types alone.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The size test must come first: the sizes are unsigned, so with a longer tail the subtraction
// would wrap to a huge position and compare would throw.
bool EndsWith(const std::u16string& s, const std::u16string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Boots a fresh simulated machine for each test and takes it down again. SetUp adds no driver,
// because the tests need different adapter options; a test calls Register and then adds its
// devices.
class PortClsTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        simkm::Boot();
    }
    // Also takes away devices a test left behind, failed starts included. Removal finishes
    // asynchronously, so the wait has to come before the check that the driver unloaded, and both
    // before Shutdown.
    void TearDown() override {
        for (auto& d : simkm::devices::Devices()) simkm::devices::RemoveRootDevice(d.pdo);
        simkm::devices::WaitForIdle();
        EXPECT_FALSE(simkm::devices::DriverLoaded(pcfake::kService));
        simkm::Shutdown();
        simkm::pnp::ResetDeviceNodes();
    }

    // Must run before the first device is added, since the options decide how the adapter behaves
    // during its start. The ASSERT leaves this helper alone; the calling test carries on after a
    // failure.
    void Register(const pcfake::Options& options = {}) {
        pcfake::Reset(options);
        simkm::devices::DriverService service;
        service.name = pcfake::kService;
        service.entry = pcfake::DriverEntry;
        service.hardwareIds = {pcfake::kHardwareId};
        // The same list of tags is what Leftover adds up later.
        service.poolTags = pcfake::kPoolTags;
        ASSERT_EQ(simkm::devices::RegisterDriverService(service), STATUS_SUCCESS);
    }

    // Returns once the machine is idle, so the start has ended by then, in success or failure;
    // callers tell which through StateOf. The checks are EXPECTs because an ASSERT cannot be used
    // in a function that returns a value.
    PDEVICE_OBJECT AddRoot(int n = 0) {
        simkm::pnp::DeviceNodeInfo info;
        // One character is appended, so n has to stay within 0 to 9: n = 1 gives ROOT\PCFAKE\0001.
        info.instanceId = std::u16string(u"ROOT\\PCFAKE\\000") + char16_t(u'0' + n);
        info.hardwareIds = {pcfake::kHardwareId};
        PDEVICE_OBJECT pdo = nullptr;
        EXPECT_EQ(simkm::devices::CreateRootDevice(info, &pdo), STATUS_SUCCESS);
        EXPECT_TRUE(simkm::devices::WaitForIdle());
        return pdo;
    }

    // The device on top of the stack, which is the adapter's device once it has attached. The
    // reference is dropped at once, so the result may be used only while the device is still
    // present.
    static PDEVICE_OBJECT Fdo(PDEVICE_OBJECT pdo) {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
        ObDereferenceObject(top);
        return top;
    }

    static DeviceState StateOf(PDEVICE_OBJECT pdo) {
        simkm::devices::DeviceStatus status;
        EXPECT_TRUE(simkm::devices::FindDevice(pdo, &status));
        return status.state;
    }

    // The paths of present interfaces of a class that end in "\<name>".
    static std::vector<std::u16string> Paths(const GUID& category, const std::u16string& name) {
        std::vector<std::u16string> paths;
        // The backslash put before the name makes the match cover the whole last component, so a
        // subdevice called "my_wave_48000" would not be counted as "wave_48000".
        for (auto& i : simkm::pnp::Interfaces(&category, true))
            if (EndsWith(i.userPath, u"\\" + name)) paths.push_back(i.userPath);
        return paths;
    }

    // Counts over every interface class, so one subdevice counts once for each class it is
    // registered in: a wave subdevice adds four.
    static size_t PresentInterfaces() { return simkm::pnp::Interfaces(nullptr, true).size(); }

    // Sum of the allocations still outstanding under the driver's pool tags. Tests expect 0 once
    // the device has gone.
    static size_t Leftover() {
        size_t n = 0;
        for (auto& tag : pcfake::kPoolTags) n += simkm::pool::OutstandingAllocations(tag.c_str());
        return n;
    }

    // RemoveRootDevice may return before the removal is done, so state is worth checking only
    // after the wait.
    void Gone(PDEVICE_OBJECT pdo) {
        simkm::devices::RemoveRootDevice(pdo);
        ASSERT_TRUE(simkm::devices::WaitForIdle());
    }
};

TEST_F(PortClsTest, StartRegistersTheSubdeviceAsInterfacesEndingInItsName) {
    Register();
    PDEVICE_OBJECT pdo = AddRoot();
    EXPECT_EQ(StateOf(pdo), DeviceState::Started);
    // The exact list also shows that the adapter is started once, and that its capabilities are
    // asked for after the start.
    EXPECT_EQ(pcfake::Events(), (Names{"Start 0", "Capabilities"}));
    for (const GUID* category : {&KSCATEGORY_AUDIO, &KSCATEGORY_REALTIME, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE})
        EXPECT_EQ(Paths(*category, u"wave_48000").size(), 1u);
    // One subdevice in four classes, and nothing registered beyond those.
    EXPECT_EQ(PresentInterfaces(), 4u);
    auto audio = Paths(KSCATEGORY_AUDIO, u"wave_48000");
    ASSERT_EQ(audio.size(), 1u);
    // The instance ID ROOT\PCFAKE\0000 appears with # for its backslashes, then comes the class
    // GUID, and the subdevice name follows as the last component.
    EXPECT_EQ(audio[0], u"\\\\?\\ROOT#PCFAKE#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave_48000");

    PDEVICE_OBJECT fdo = Fdo(pdo);
    EXPECT_NE(fdo, pdo);
    EXPECT_EQ(fdo->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_KS));
    EXPECT_TRUE(fdo->Flags & DO_POWER_PAGABLE);
    // The flag has to be cleared once the device is set up, since the I/O manager refuses opens
    // while it is set.
    EXPECT_FALSE(fdo->Flags & DO_DEVICE_INITIALIZING);
    simkm::devices::DeviceStatus status;
    ASSERT_TRUE(simkm::devices::FindDevice(pdo, &status));
    EXPECT_TRUE(status.capabilities.SurpriseRemovalOK);  // the adapter's answer
    EXPECT_EQ(status.capabilities.D3Latency, 3000u);
}

TEST_F(PortClsTest, AMidiSubdeviceRendersWithoutTheRealTimeClassAndReleasesItsServiceGroup) {
    Register({.subdevice = u"Midi", .midi = true, .midiReturnsGroup = true});
    PDEVICE_OBJECT pdo = AddRoot();
    EXPECT_EQ(Paths(KSCATEGORY_AUDIO, u"Midi").size(), 1u);
    EXPECT_EQ(Paths(KSCATEGORY_RENDER, u"Midi").size(), 1u);
    // Audio and render alone make two. A wave subdevice would have added the realtime and capture
    // classes as well.
    EXPECT_EQ(PresentInterfaces(), 2u);
    // Still held while the device is present; the check after Gone then shows that the removal let
    // it go.
    EXPECT_EQ(simkm::pool::OutstandingAllocations("PcSg"), 1u);
    Gone(pdo);
    EXPECT_EQ(Leftover(), 0u);
}

TEST_F(PortClsTest, UnregisteringRemovesTheInterfacesAndAnotherNameCanBeRegistered) {
    Register();
    PDEVICE_OBJECT pdo = AddRoot();
    PDEVICE_OBJECT fdo = Fdo(pdo);
    EXPECT_EQ(pcfake::Uninstall(fdo, u"wave_48000"), STATUS_SUCCESS);
    EXPECT_EQ(PresentInterfaces(), 0u);
    EXPECT_EQ(pcfake::LiveMiniports(), 0);  // the port let its miniport go, and the miniport its port
    EXPECT_EQ(simkm::pool::OutstandingAllocations("PcPt"), 0u);
    EXPECT_EQ(pcfake::LiveAdapters(), 1);  // PortCls keeps the adapter

    // The device allows two subdevices. This one and the next make three registrations in all, so
    // they can both succeed only if unregistering gave its place back.
    EXPECT_EQ(pcfake::Install(fdo, u"wave_96000"), STATUS_SUCCESS);
    EXPECT_EQ(Paths(KSCATEGORY_AUDIO, u"wave_96000").size(), 1u);
    EXPECT_TRUE(Paths(KSCATEGORY_AUDIO, u"wave_48000").empty());
    EXPECT_EQ(pcfake::Install(fdo, u"wave_48000"), STATUS_SUCCESS);  // the old name is free again
    // Two subdevices in four classes each.
    EXPECT_EQ(PresentInterfaces(), 8u);
}

// One refused registration: the name passed to Install while wave_48000 is registered, and the
// status expected back. The name member also becomes part of the test's name.
struct BadRegistration {
    const char* name;
    std::u16string subdevice;
    NTSTATUS status;
};

// The second base adds GetParam to the plain fixture, so these cases share its setup and helpers.
class BadRegistrationTest : public PortClsTest, public ::testing::WithParamInterface<BadRegistration> {};

TEST_P(BadRegistrationTest, IsRefusedAndLeavesNothing) {
    Register();
    PDEVICE_OBJECT pdo = AddRoot();
    PDEVICE_OBJECT fdo = Fdo(pdo);
    // Filling the second place and emptying it again proves that there is room, so the refusal
    // below is due to the name and not to the maximum.
    EXPECT_EQ(pcfake::Install(fdo, u"wave_96000"), STATUS_SUCCESS);  // two of the two allowed
    EXPECT_EQ(pcfake::Uninstall(fdo, u"wave_96000"), STATUS_SUCCESS);
    EXPECT_EQ(pcfake::Install(fdo, GetParam().subdevice), GetParam().status);
    // Just the four of wave_48000, which the refused attempt must not disturb, not even when it
    // asked for the same name.
    EXPECT_EQ(PresentInterfaces(), 4u);
    Gone(pdo);
    EXPECT_EQ(Leftover(), 0u);  // the port and miniport of the refused registration included
}

// WAVE_48000 collides with the registered wave_48000 because names are compared without regard to
// case. The lambda supplies the test name suffix, which GoogleTest restricts to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BadRegistrationTest,
                         ::testing::Values(BadRegistration{"NameInUse", u"WAVE_48000", STATUS_OBJECT_NAME_COLLISION},
                                           BadRegistration{"NameWithBackslash", u"wave\\48000",
                                                           STATUS_INVALID_PARAMETER},
                                           BadRegistration{"EmptyName", u"", STATUS_INVALID_PARAMETER}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortClsTest, RegistrationStopsAtTheDevicesMaximumAndRefusesWhatIsNoPort) {
    Register();
    PDEVICE_OBJECT pdo = AddRoot();
    PDEVICE_OBJECT fdo = Fdo(pdo);
    EXPECT_EQ(pcfake::Install(fdo, u"wave_96000"), STATUS_SUCCESS);
    // wave_48000 from the start and wave_96000 already fill both places.
    EXPECT_EQ(pcfake::Install(fdo, u"wave_192000"), STATUS_INSUFFICIENT_RESOURCES);
    PPORT port = nullptr;
    // Created without a call to Init, so it can stand for a port that is not ready to be
    // registered.
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveRT), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterSubdevice(fdo, u"wave_44100", port), STATUS_INVALID_DEVICE_REQUEST);  // not initialised
    EXPECT_EQ(PcRegisterSubdevice(pdo, u"wave_44100", port), STATUS_INVALID_PARAMETER);       // not a PortCls device
    PUNREGISTERSUBDEVICE unregister = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister)), STATUS_SUCCESS);
    // The port was never registered on this device, so there is nothing to take away.
    EXPECT_EQ(unregister->UnregisterSubdevice(fdo, port), STATUS_NOT_FOUND);
    // QueryInterface added a reference of its own, so the interface and the port are both
    // released. A reference left here would keep the port alive and make the count below 4.
    unregister->Release();
    port->Release();
    // The two registered, and the refused one, whose miniport holds it until the device goes.
    EXPECT_EQ(simkm::pool::OutstandingAllocations("PcPt"), 3u);
    Gone(pdo);
    EXPECT_EQ(Leftover(), 0u);
}

// --- power

TEST_F(PortClsTest, PowerDownNotifiesTheMiniportsFirstAndPowerUpLast) {
    Register();
    PDEVICE_OBJECT pdo = AddRoot();
    // Drops the events of the start, so the list below holds the power sequence alone.
    pcfake::ClearEvents();
    EXPECT_EQ(simkm::devices::SetDevicePower(pdo, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(simkm::devices::SetDevicePower(pdo, PowerDeviceD0), STATUS_SUCCESS);
    // Miniports hear of D3 before the adapter changes state and of D0 after it has, so both
    // notifications come while the adapter is still, or again, in D0.
    EXPECT_EQ(pcfake::Events(), (Names{"Query D3", "Notify D3", "Change D3", "Query D0", "Change D0", "Notify D0"}));
}

// One way of refusing D3. Each case sets one of the two flags, and answer is the status
// SetDevicePower should return for it.
struct PowerVeto {
    const char* name;
    bool adapterFails;
    bool machineVetoes;
    NTSTATUS answer;
};

class PowerVetoTest : public PortClsTest, public ::testing::WithParamInterface<PowerVeto> {};

// After a refused query PortCls passes the set for the unchanged state on,
// so the adapter can undo what the query prepared.
TEST_P(PowerVetoTest, IsFollowedByAChangeToTheUnchangedState) {
    const PowerVeto& c = GetParam();
    Register({.failQueryPower = c.adapterFails});
    PDEVICE_OBJECT pdo = AddRoot();
    pcfake::ClearEvents();
    EXPECT_EQ(simkm::devices::SetDevicePower(pdo, PowerDeviceD3, c.machineVetoes), c.answer);
    // Neither "Notify D3" nor "Change D3" appears: the miniports do not hear of the refused state,
    // but they are told of the D0 that follows.
    EXPECT_EQ(pcfake::Events(), (Names{"Query D3", "Change D0", "Notify D0"}));
}

// Both refusals give the same events and differ in the status alone, so the caller can tell which
// side refused.
INSTANTIATE_TEST_SUITE_P(Cases, PowerVetoTest,
                         ::testing::Values(PowerVeto{"AdapterRefuses", true, false, STATUS_DEVICE_BUSY},
                                           PowerVeto{"MachineVetoes", false, true, STATUS_POWER_STATE_INVALID}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- removal

TEST_F(PortClsTest, SurpriseRemovalDisablesTheInterfacesAndRemovalReleasesEverything) {
    Register();
    PDEVICE_OBJECT pdo = AddRoot();
    // A second subdevice, so that the removal has more than one to release.
    EXPECT_EQ(pcfake::Install(Fdo(pdo), u"wave_96000"), STATUS_SUCCESS);
    pcfake::ClearEvents();
    Gone(pdo);
    Names events = pcfake::Events();
    ASSERT_FALSE(events.empty());
    // The surprise notice has to reach the adapter before anything is torn down, and the driver
    // unloads after everything else. The order of the releases in between is left open here.
    EXPECT_EQ(events.front(), "Surprise with adapter");
    EXPECT_EQ(events.back(), "Unload");
    EXPECT_EQ(PresentInterfaces(), 0u);
    EXPECT_EQ(pcfake::LiveAdapters(), 0);
    EXPECT_EQ(pcfake::LiveMiniports(), 0);
    EXPECT_EQ(Leftover(), 0u);
}

// A removal requested while the adapter's start is held. startFails decides how the start ends
// once released, and events is the complete log expected.
struct RemovalDuringStart {
    const char* name;
    bool startFails;
    Names events;
};

class RemovalDuringStartTest : public PortClsTest, public ::testing::WithParamInterface<RemovalDuringStart> {};

TEST_P(RemovalDuringStartTest, ReachesPortClsAfterTheStart) {
    // AddRoot cannot be used with a held start: its WaitForIdle would wait for a start that is
    // released further down.
    Register({.holdStart = true});
    simkm::pnp::DeviceNodeInfo info;
    info.instanceId = u"ROOT\\PCFAKE\\0000";
    info.hardwareIds = {pcfake::kHardwareId};
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(simkm::devices::CreateRootDevice(info, &pdo), STATUS_SUCCESS);
    // Without this wait the removal could arrive before the start had begun, and the test would
    // cover a different order.
    ASSERT_TRUE(pcfake::WaitUntilStartHeld());
    simkm::devices::RemoveRootDevice(pdo);
    // Released after the removal was requested, so the removal is already pending when the start
    // ends.
    pcfake::ReleaseStart(GetParam().startFails);
    ASSERT_TRUE(simkm::devices::WaitForIdle());
    EXPECT_EQ(pcfake::Events(), GetParam().events);
    EXPECT_EQ(Leftover(), 0u);
}

// A failed start gets no surprise notice and goes straight to the unload. A completed one runs to
// its end, capabilities included, and is then removed: the miniport goes before the adapter, and
// the driver last.
INSTANTIATE_TEST_SUITE_P(Cases, RemovalDuringStartTest,
                         ::testing::Values(RemovalDuringStart{"StartFails", true, {"Start 0", "Unload"}},
                                           RemovalDuringStart{"StartCompletes",
                                                              false,
                                                              {"Start 0", "Capabilities", "Surprise with adapter",
                                                               "Miniport gone wave_48000", "Adapter gone", "Unload"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortClsTest, OrderlyRemovalReleasesEverythingAndAStopIsRefused) {
    Register();
    PDEVICE_OBJECT pdo = AddRoot();
    // The refusal must leave the device working, which the state and the interface checks confirm.
    EXPECT_EQ(simkm::devices::StopDevice(pdo), STATUS_UNSUCCESSFUL);  // no rebalance support
    EXPECT_EQ(StateOf(pdo), DeviceState::Started);
    EXPECT_EQ(Paths(KSCATEGORY_AUDIO, u"wave_48000").size(), 1u);
    auto log = simkm::devices::IrpLog(pdo);
    ASSERT_FALSE(log.empty());
    // The refused query is followed by a cancel, which is how the stack learns that the stop will
    // not happen.
    EXPECT_EQ(log.back().minor, IRP_MN_CANCEL_STOP_DEVICE);

    // Unlike Gone, this needs no wait: the results are checked as soon as the call returns.
    EXPECT_EQ(simkm::devices::RemoveDevice(pdo), STATUS_SUCCESS);
    EXPECT_EQ(PresentInterfaces(), 0u);
    EXPECT_FALSE(simkm::devices::DriverLoaded(pcfake::kService));
    EXPECT_EQ(Leftover(), 0u);
}

TEST_F(PortClsTest, SeveralDevicesOfTheDriverKeepTheirOwnSubdevices) {
    Register();
    PDEVICE_OBJECT a = AddRoot(0), b = AddRoot(1);
    // The second device uses the driver image already loaded.
    EXPECT_EQ(simkm::devices::DriverLoadCount(pcfake::kService), 1u);
    // Both devices register the same name without a collision, because names have to be unique
    // within one device and not across the driver.
    EXPECT_EQ(Paths(KSCATEGORY_AUDIO, u"wave_48000").size(), 2u);
    Gone(a);
    auto left = Paths(KSCATEGORY_AUDIO, u"wave_48000");
    ASSERT_EQ(left.size(), 1u);
    // Instance 0001 is b, so what went was the interface of a.
    EXPECT_NE(left[0].find(u"ROOT#PCFAKE#0001"), std::u16string::npos);
    EXPECT_EQ(pcfake::LiveAdapters(), 1);
    EXPECT_EQ(StateOf(b), DeviceState::Started);
    Gone(b);
    EXPECT_EQ(Leftover(), 0u);
}

TEST_F(PortClsTest, AFailedStartLeavesNoDevice) {
    Register({.failStart = true});
    PDEVICE_OBJECT pdo = AddRoot();
    // The device can still be found after the failure, while the driver, having no other device,
    // is unloaded. TearDown removes the device.
    EXPECT_EQ(StateOf(pdo), DeviceState::StartFailed);
    EXPECT_FALSE(simkm::devices::DriverLoaded(pcfake::kService));
    EXPECT_EQ(Leftover(), 0u);
}

// An injected failure of the power registration takes nothing of the adapter,
// fails that one start with its status, and is spent.
TEST_F(PortClsTest, AFailedPowerRegistrationKeepsNoAdapterAndIsSpent) {
    Register();
    // Armed before the device is added, because the registration takes place during its start.
    simkm::portcls::FailNextPowerRegistration(STATUS_DEVICE_POWER_FAILURE);
    PDEVICE_OBJECT failed = AddRoot(0);
    simkm::devices::DeviceStatus status;
    // FindDevice is used in place of StateOf because the start status is needed too.
    ASSERT_TRUE(simkm::devices::FindDevice(failed, &status));
    EXPECT_EQ(status.state, DeviceState::StartFailed);
    EXPECT_EQ(status.startStatus, STATUS_DEVICE_POWER_FAILURE);
    EXPECT_EQ(pcfake::LiveAdapters(), 0);
    EXPECT_EQ(Leftover(), 0u);

    // The fault is not cleared before this start, so its success shows that the failure struck
    // once.
    PDEVICE_OBJECT started = AddRoot(1);
    EXPECT_EQ(StateOf(started), DeviceState::Started);
    EXPECT_EQ(pcfake::LiveAdapters(), 1);
    // Leaves no fault armed for a later test, even if the one above was not used up.
    simkm::portcls::ClearFaults();
}

// Creates that name a subdevice reach its port, which opens a filter on the
// file; the file's close lets the filter go.
TEST_F(PortClsTest, CreatesAreRoutedByTheSubdeviceName) {
    Register();
    PDEVICE_OBJECT pdo = AddRoot();
    PDEVICE_OBJECT fdo = Fdo(pdo);
    // Sends one request to the top of the stack and waits for its completion, so create and close
    // can be tested as plain calls that return a status.
    auto send = [&](UCHAR major, PFILE_OBJECT file) {
        PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
        EXPECT_NE(irp, nullptr);
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = major;
        sp->FileObject = file;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The three TRUEs call the routine on success, error and cancel alike, so the event is set
        // however the request ends.
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
                KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
                // Stops completion here, so the IRP stays with this function, which reads its
                // status and frees it.
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &done, TRUE, TRUE, TRUE);
        IoCallDriver(fdo, irp);
        LARGE_INTEGER timeout;
        // A negative value is relative, in units of 100 ns: 30 * 10,000,000 makes 30 seconds.
        timeout.QuadPart = -30LL * 10000000;
        EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
        NTSTATUS status = irp->IoStatus.Status;
        IoFreeIrp(irp);
        return status;
    };
    struct Case {
        const char16_t* fileName;
        NTSTATUS status;
    };
    // The first component selects the subdevice, without regard to case, and what follows it, such
    // as \pin, does not affect the routing. An unknown name and an empty one are both not found.
    for (const Case& c :
         {Case{u"\\wave_48000", STATUS_SUCCESS}, Case{u"\\WAVE_48000\\pin", STATUS_SUCCESS},
          Case{u"\\wave_44100", STATUS_OBJECT_NAME_NOT_FOUND}, Case{u"", STATUS_OBJECT_NAME_NOT_FOUND}}) {
        // Zeroed, so a FsContext that is set after the create was put there by the create.
        FILE_OBJECT file = {};
        RtlInitUnicodeString(&file.FileName, c.fileName);
        EXPECT_EQ(send(IRP_MJ_CREATE, &file), c.status)
            << std::string(c.fileName, c.fileName + std::char_traits<char16_t>::length(c.fileName));
        // A refused create opened nothing, so no close is sent for it.
        if (NT_SUCCESS(c.status)) {
            EXPECT_NE(file.FsContext, nullptr);
            EXPECT_EQ(send(IRP_MJ_CLOSE, &file), STATUS_SUCCESS);
            EXPECT_EQ(file.FsContext, nullptr);
        }
    }
}

}  // namespace
