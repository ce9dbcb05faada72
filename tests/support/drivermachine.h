// The kernel driver on a booted machine: registered as the service of the
// unit's functions, loaded by the PnP manager when a unit is plugged. Helpers
// read back what the driver published (its subdevices as device interfaces,
// device properties, the hardware key) and reach the adapter object of a
// started function. At teardown every unit goes, the driver must unload, and
// the unload's pool check stops the test on anything left behind.
#pragma once

#include "adaptercommon.h"
#include "audiodriverservice.h"
#include "driverentry.h"

#include <simkm/devices.h>
#include <simkm/machine.h>
#include <simkm/pnp.h>
#include <simkm/pool.h>
#include <simkm/debuglog.h>
#include <simkm/registry.h>
#include <simkm/usbbus.h>

#include <gtest/gtest.h>

#include "sim/qtr5unit.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace adaptertest {

using qtr5sim::Speed;
using qtr5sim::UnitConfig;
using simkm::devices::DeviceState;

inline std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

inline UnitConfig AtSpeed(Speed speed, UnitConfig config = {}) {
    config.speed = speed;
    return config;
}

inline UnitConfig WithSerial(unsigned n, UnitConfig config = {}) {
    config.serial = qtr5sim::UnitSerial(n);
    return config;
}

class DriverMachine {
public:
    // Extra hardware IDs serve units of another vendor.
    explicit DriverMachine(const std::vector<std::u16string>& extraHardwareIds = {}) {
        simkm::debuglog::Clear();  // what a test reads of the log is its own machine's
        simkm::Boot();
        bus_ = std::make_unique<simkm::usb::Bus>();
        EXPECT_EQ(qtr5tools::RegisterAudioDriver(extraHardwareIds), STATUS_SUCCESS);
    }
    ~DriverMachine() {
        bus_.reset();  // every function is removed; the driver unloads after the last
        EXPECT_TRUE(simkm::devices::WaitForIdle());
        EXPECT_FALSE(simkm::devices::DriverLoaded(qtr5tools::kAudioDriverService));
        simkm::pool::ClearFaults();
        simkm::Shutdown();
        simkm::pnp::ResetDeviceNodes();
        simkm::registry::Reset();  // stored rates and clocks stay with their machine
    }
    DriverMachine(const DriverMachine&) = delete;
    DriverMachine& operator=(const DriverMachine&) = delete;

    // Plugs a unit and waits until the PnP manager has dealt with its functions.
    simkm::usb::PortId Plug(UnitConfig config = {}, simkm::usb::PortOptions options = {}) {
        auto unit = qtr5sim::MakeUnit(std::move(config));
        simkm::usb::PortId port = bus_->Plug(unit, options);
        units_.push_back({port, unit});
        EXPECT_TRUE(simkm::devices::WaitForIdle());
        return port;
    }

    // Unplugs a unit: surprise removal and removal of its functions, then the bus deletes the PDOs.
    void Unplug(simkm::usb::PortId port) {
        bus_->Unplug(port);
        EXPECT_TRUE(simkm::devices::WaitForIdle());
        bus_->DeletePdos(port);
    }

    // Plugs a unit whose hardware key already holds the rate: plugged once to
    // learn its node, given the value, and plugged again.
    simkm::usb::PortId PlugWithStoredRate(UnitConfig config, ULONG rate) {
        simkm::usb::PortId first = Plug(config);
        std::u16string instance = simkm::pnp::InstanceIdOf(Pdo(first));
        Unplug(first);
        SetHardwareDword(instance, u"PublicSampleRate", rate);
        return Plug(std::move(config));
    }

    PDEVICE_OBJECT Pdo(simkm::usb::PortId port, size_t function = 0) const {
        std::vector<simkm::usb::FunctionInfo> functions = bus_->Functions(port);
        return function < functions.size() ? functions[function].pdo : nullptr;
    }

    static DeviceState StateOf(PDEVICE_OBJECT pdo) {
        simkm::devices::DeviceStatus status;
        return simkm::devices::FindDevice(pdo, &status) ? status.state : DeviceState::Removed;
    }

    static PDEVICE_OBJECT Fdo(PDEVICE_OBJECT pdo) {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
        ObDereferenceObject(top);
        return top == pdo ? nullptr : top;
    }

    // The adapter of a started function, or NULL.
    static CAdapterCommon* Adapter(PDEVICE_OBJECT pdo) {
        PDEVICE_OBJECT fdo = Fdo(pdo);
        if (fdo == nullptr) return nullptr;
        PADAPTERCOMMON adapter = static_cast<DeviceExtension*>(fdo->DeviceExtension)->Adapter;
        return adapter != nullptr ? static_cast<CAdapterCommon*>(adapter) : nullptr;
    }

    // The reference strings of the function's present interfaces: its subdevices' names.
    static std::vector<std::u16string> Subdevices(PDEVICE_OBJECT pdo) {
        std::u16string instance = simkm::pnp::InstanceIdOf(pdo);
        std::set<std::u16string> names;
        for (const auto& i : simkm::pnp::Interfaces(nullptr, true))
            if (i.instanceId == instance) names.insert(i.reference);
        return {names.begin(), names.end()};
    }

    // The function's present KSCATEGORY_AUDIO interface paths.
    static std::vector<std::u16string> AudioInterfaces(PDEVICE_OBJECT pdo) {
        std::u16string instance = simkm::pnp::InstanceIdOf(pdo);
        std::vector<std::u16string> paths;
        for (const auto& i : simkm::pnp::Interfaces(&KSCATEGORY_AUDIO, true))
            if (i.instanceId == instance) paths.push_back(i.userPath);
        return paths;
    }

    static std::u16string HardwareKey(const std::u16string& instance) {
        return u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance + u"\\Device Parameters";
    }

    static void SetHardwareDword(const std::u16string& instance, const std::u16string& name, ULONG value) {
        simkm::registry::KeyRef key;
        ASSERT_EQ(simkm::registry::CreateKey(nullptr, HardwareKey(instance), false, &key, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(simkm::registry::SetValue(key, name, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
    }

    // The value as stored, or no bytes when it is missing.
    static std::vector<UCHAR> HardwareValue(PDEVICE_OBJECT pdo, const std::u16string& name) {
        simkm::registry::KeyRef key;
        simkm::registry::Value value;
        if (!NT_SUCCESS(simkm::registry::OpenKey(nullptr, HardwareKey(simkm::pnp::InstanceIdOf(pdo)), &key)) ||
            !NT_SUCCESS(simkm::registry::QueryValue(key, name, &value)))
            return {};
        return value.data;
    }

    static bool DeviceProperty(PDEVICE_OBJECT pdo, const DEVPROPKEY& key, ULONG* type, std::vector<UCHAR>* data) {
        return simkm::pnp::DeviceProperty(simkm::pnp::InstanceIdOf(pdo), key, type, data);
    }

    simkm::usb::Bus& UsbBus() { return *bus_; }
    qtr5sim::Qtr5Unit& Unit(simkm::usb::PortId port) {
        for (auto& u : units_)
            if (u.port == port) return *u.unit;
        return *units_.back().unit;
    }

private:
    struct PluggedUnit {
        simkm::usb::PortId port;
        std::shared_ptr<qtr5sim::Qtr5Unit> unit;
    };
    std::unique_ptr<simkm::usb::Bus> bus_;
    std::vector<PluggedUnit> units_;
};

inline std::vector<std::u16string> Names(std::initializer_list<const char16_t*> names) {
    return {names.begin(), names.end()};
}

}  // namespace adaptertest
