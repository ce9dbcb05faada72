// IoGetDeviceProperty over a root device's node: each property the node holds
// as its string or string list, asked for in the usual two calls; the driver
// key name once a driver was chosen, which names the key the driver's
// registry key opens; and the answers for what is missing or not a property.
#include "pnptestdriver.h"

#include <gtest/gtest.h>
#include <simkm/devices.h>
#include <simkm/machine.h>
#include <simkm/pnp.h>
#include <simkm/registry.h>

#include <initializer_list>

namespace {

// SetUp registers the test service for this id, and a device that lists it gets that driver.
constexpr const char16_t* kHardwareId = u"ROOT\\PNPTEST";
// {4D36E96C-E325-11CE-BFC1-08002BE10318}
constexpr GUID kMediaClass = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

std::vector<UCHAR> Bytes(const std::u16string& text) {
    // Two bytes per UTF-16 unit in memory order, so "A" becomes 41 00. The size comes from the
    // string's length, so embedded NULs are kept and no terminator is added.
    std::vector<UCHAR> bytes(text.size() * 2);
    memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// One NUL-terminated string.
std::vector<UCHAR> Sz(const std::u16string& s) { return Bytes(s + u'\0'); }

// Strings each NUL-terminated, and one more NUL.
std::vector<UCHAR> MultiSz(std::initializer_list<std::u16string> list) {
    std::u16string all;
    // For {"AB", "C"} this builds A B 0 C 0, and the return adds the closing 0: 6 units, 12 bytes.
    for (const auto& s : list) all += s + u'\0';
    return Bytes(all + u'\0');
}

class DevicePropertyTest : public ::testing::Test {
protected:
    void SetUp() override {
        simkm::Boot();
        pnptest::Reset();
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_EQ(pnptest::RegisterService({kHardwareId}), STATUS_SUCCESS);
    }
    void TearDown() override {
        for (auto& d : simkm::devices::Devices()) simkm::devices::RemoveRootDevice(d.pdo);
        // Removal has to finish while the machine is still up, so this wait comes before Shutdown.
        simkm::devices::WaitForIdle();
        simkm::Shutdown();
        // The tests reuse the instance id ROOT\PNPTEST\0000, so nodes must not live on into the
        // next test.
        simkm::pnp::ResetDeviceNodes();
    }

    // Returns once the machine is idle, when the device has settled as started or without a
    // driver; callers check which. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    static PDEVICE_OBJECT AddRoot(const simkm::pnp::DeviceNodeInfo& info) {
        PDEVICE_OBJECT pdo = nullptr;
        EXPECT_EQ(simkm::devices::CreateRootDevice(info, &pdo), STATUS_SUCCESS);
        EXPECT_TRUE(simkm::devices::WaitForIdle());
        return pdo;
    }

    // A started device whose node holds every string but the friendly name.
    static PDEVICE_OBJECT AddDescribedDevice() {
        simkm::pnp::DeviceNodeInfo info;
        // Two answers derive from this id: the enumerator name is its first part, ROOT, and the
        // driver key name is the whole id followed by \Driver.
        info.instanceId = u"ROOT\\PNPTEST\\0000";
        // The first id matches the registered service and so gets the device its driver. Having
        // two ids also shows that the list keeps its order and separators.
        info.hardwareIds = {kHardwareId, u"ROOT\\PNPTEST&REV_02"};
        info.compatibleIds = {u"ROOT\\PNPCOMPAT"};
        info.description = u"Property test device";
        info.manufacturer = u"Test maker";
        info.className = u"MEDIA";
        info.classGuid = kMediaClass;
        info.locationInformation = u"Root bus slot 3";
        return AddRoot(info);
    }
};

struct PropertyCase {
    const char* name;
    DEVICE_REGISTRY_PROPERTY property;
    NTSTATUS expected;
    std::vector<UCHAR> data;  // when found
};

TEST_F(DevicePropertyTest, EachPropertyOfTheNodeInTwoCalls) {
    PDEVICE_OBJECT pdo = AddDescribedDevice();
    simkm::devices::DeviceStatus status;
    ASSERT_TRUE(simkm::devices::FindDevice(pdo, &status));
    // The driver key name in the table exists only once a driver was chosen, so the cases depend
    // on this state.
    ASSERT_EQ(status.state, simkm::devices::DeviceState::Started);

    // The class GUID is answered as text in braces with lower-case digits. The last two rows
    // differ: the bus number is a real property that is not held here, while one past
    // DevicePropertyContainerID is no property at all, and the status points at the second
    // parameter.
    const PropertyCase cases[] = {
        {"Description", DevicePropertyDeviceDescription, STATUS_SUCCESS, Sz(u"Property test device")},
        {"HardwareIds", DevicePropertyHardwareID, STATUS_SUCCESS, MultiSz({kHardwareId, u"ROOT\\PNPTEST&REV_02"})},
        {"CompatibleIds", DevicePropertyCompatibleIDs, STATUS_SUCCESS, MultiSz({u"ROOT\\PNPCOMPAT"})},
        {"ClassName", DevicePropertyClassName, STATUS_SUCCESS, Sz(u"MEDIA")},
        {"ClassGuid", DevicePropertyClassGuid, STATUS_SUCCESS, Sz(u"{4d36e96c-e325-11ce-bfc1-08002be10318}")},
        {"Manufacturer", DevicePropertyManufacturer, STATUS_SUCCESS, Sz(u"Test maker")},
        {"Location", DevicePropertyLocationInformation, STATUS_SUCCESS, Sz(u"Root bus slot 3")},
        {"Enumerator", DevicePropertyEnumeratorName, STATUS_SUCCESS, Sz(u"ROOT")},
        {"DriverKeyName", DevicePropertyDriverKeyName, STATUS_SUCCESS, Sz(u"ROOT\\PNPTEST\\0000\\Driver")},
        {"NoFriendlyName", DevicePropertyFriendlyName, STATUS_OBJECT_NAME_NOT_FOUND, {}},
        {"NotKeptByTheMachine", DevicePropertyBusNumber, STATUS_NOT_IMPLEMENTED, {}},
        {"NoSuchProperty", DEVICE_REGISTRY_PROPERTY(DevicePropertyContainerID + 1), STATUS_INVALID_PARAMETER_2, {}},
    };
    for (const PropertyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A value no case expects, so a call that leaves length untouched is noticed. Failures
        // other than a short buffer must set it to 0.
        ULONG length = 0xDEAD;
        if (c.expected != STATUS_SUCCESS) {
            // Large enough for any string in the table, so size cannot be the cause of the
            // failure.
            UCHAR buffer[256];
            EXPECT_EQ(IoGetDeviceProperty(pdo, c.property, sizeof buffer, buffer, &length), c.expected);
            EXPECT_EQ(length, 0u);
            continue;
        }
        // The first call learns the size, a buffer one byte short is refused, the size fits.
        EXPECT_EQ(IoGetDeviceProperty(pdo, c.property, 0, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
        // Fatal, because the code below relies on it: with a length of 0, length - 1 would wrap
        // around to the largest ULONG.
        ASSERT_EQ(length, c.data.size());
        std::vector<UCHAR> buffer(length, 0xCC);
        // For "MEDIA", 5 characters and a NUL make 12 bytes, so this call offers 11. The 0xCC fill
        // must survive, which shows that a refused call writes no partial data.
        EXPECT_EQ(IoGetDeviceProperty(pdo, c.property, length - 1, buffer.data(), &length), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(buffer, std::vector<UCHAR>(c.data.size(), 0xCC));
        // Cleared so that the successful call has to report the length itself. The size passed
        // next comes from the buffer, not from this variable.
        length = 0;
        EXPECT_EQ(IoGetDeviceProperty(pdo, c.property, ULONG(buffer.size()), buffer.data(), &length), STATUS_SUCCESS);
        EXPECT_EQ(length, c.data.size());
        EXPECT_EQ(buffer, c.data);
    }
}

// A value is written through the handle the driver would use and read back through a path built
// from the property. Finding it there proves that both name the same key.
TEST_F(DevicePropertyTest, TheDriverKeyNameNamesTheDriversKey) {
    PDEVICE_OBJECT pdo = AddDescribedDevice();
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Marker");
    // Stored as a little-endian REG_DWORD, so the bytes read back below are 0D 60 00 00.
    ULONG marker = 0x600D;
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &marker, sizeof marker), STATUS_SUCCESS);
    ZwClose(key);

    char16_t driverKey[128] = {};
    ULONG length = 0;
    // sizeof gives 256 bytes for the 128 characters, as the call counts in bytes. The answer
    // includes its NUL, so driverKey can be appended to the path as a string.
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, sizeof driverKey, driverKey, &length),
              STATUS_SUCCESS);
    simkm::registry::KeyRef opened;
    ASSERT_EQ(
        simkm::registry::OpenKey(
            nullptr, std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\") + driverKey, &opened),
        STATUS_SUCCESS);
    simkm::registry::Value value;
    ASSERT_EQ(simkm::registry::QueryValue(opened, u"Marker", &value), STATUS_SUCCESS);
    EXPECT_EQ(value.data, (std::vector<UCHAR>{0x0D, 0x60, 0, 0}));
}

// The device without a driver still answers for its hardware ids; only the driver key name is lost
// with the driver. Its compatible ids were never set, and an empty list is reported as not found
// rather than as a lone NUL.
TEST_F(DevicePropertyTest, WithoutADriverOrANodeThereIsNoProperty) {
    // No service matches this device, so no driver key exists for it.
    simkm::pnp::DeviceNodeInfo info;
    info.instanceId = u"ROOT\\NODRIVER\\0000";
    info.hardwareIds = {u"ROOT\\NODRIVER"};
    PDEVICE_OBJECT pdo = AddRoot(info);
    simkm::devices::DeviceStatus status;
    ASSERT_TRUE(simkm::devices::FindDevice(pdo, &status));
    ASSERT_EQ(status.state, simkm::devices::DeviceState::NoDriver);
    UCHAR buffer[256];
    ULONG length = 0xDEAD;
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, sizeof buffer, buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyCompatibleIDs, sizeof buffer, buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof buffer, buffer, &length), STATUS_SUCCESS);

    // The FDO of a started device is no PDO: it has no node.
    PDEVICE_OBJECT described = AddDescribedDevice();
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(described);
    // Were no driver object attached, this would be the PDO itself, and the next call would find
    // its description.
    ASSERT_NE(fdo, described);
    EXPECT_EQ(IoGetDeviceProperty(fdo, DevicePropertyDeviceDescription, sizeof buffer, buffer, &length),
              STATUS_INVALID_DEVICE_REQUEST);
    // IoGetAttachedDeviceReference took a reference, which has to be dropped before TearDown
    // removes the device.
    ObDereferenceObject(fdo);
    EXPECT_EQ(IoGetDeviceProperty(nullptr, DevicePropertyDeviceDescription, sizeof buffer, buffer, &length),
              STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
