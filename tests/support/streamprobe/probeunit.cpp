/*
 * Gets from a port to a running adapter: the port's first function gives the PDO, and the device
 * attached on top holds the adapter in its extension. Plugging and unplugging wait for idle before
 * going on. The trial plug for the rate uses the same lookup and removal.
 */
#include "probeunit.h"

#include "driverentry.h"

#include <simkm/devices.h>
#include <simkm/pnp.h>
#include <simkm/registry.h>

namespace qtr5tools {

simkm::usb::PortId PlugAtRate(simkm::usb::Bus& bus, const qtr5sim::UnitConfig& config, ULONG rate,
                              const simkm::usb::PortOptions& options, std::shared_ptr<qtr5sim::Qtr5Unit>* unit) {
    if (config.speed != simkm::usb::Speed::Full) {
        simkm::usb::PortId first = bus.Plug(qtr5sim::MakeUnit(config), options);
        simkm::devices::WaitForIdle();
        std::u16string instance = simkm::pnp::InstanceIdOf(AudioPdo(bus, first));
        // The instance path is read before this, because the removal deletes the PDO it comes
        // from.
        UnplugUnit(bus, first);
        simkm::registry::KeyRef key;
        std::u16string path =
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance + u"\\Device Parameters";
        if (NT_SUCCESS(simkm::registry::CreateKey(nullptr, path, false, &key, nullptr))) {
            simkm::registry::SetValue(key, u"PublicSampleRate", REG_DWORD, &rate, sizeof rate);
        }
    }
    std::shared_ptr<qtr5sim::Qtr5Unit> plugged = qtr5sim::MakeUnit(config);
    simkm::usb::PortId port = bus.Plug(plugged, options);
    simkm::devices::WaitForIdle();
    if (unit != nullptr) *unit = plugged;
    return port;
}

PDEVICE_OBJECT AudioPdo(simkm::usb::Bus& bus, simkm::usb::PortId port) {
    std::vector<simkm::usb::FunctionInfo> functions = bus.Functions(port);
    return functions.empty() ? nullptr : functions[0].pdo;
}

CAdapterCommon* AdapterOf(PDEVICE_OBJECT pdo) {
    if (pdo == nullptr) return nullptr;
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(pdo);
    // Dropped at once, so the adapter returned is good only while the unit stays plugged.
    ObDereferenceObject(fdo);
    // With nothing attached, the top of the stack is the PDO itself, and its extension belongs to
    // the bus.
    if (fdo == pdo) return nullptr;
    PADAPTERCOMMON adapter = static_cast<DeviceExtension*>(fdo->DeviceExtension)->Adapter;
    return adapter != nullptr ? static_cast<CAdapterCommon*>(adapter) : nullptr;
}

void UnplugUnit(simkm::usb::Bus& bus, simkm::usb::PortId port) {
    bus.Unplug(port);
    simkm::devices::WaitForIdle();
    bus.DeletePdos(port);
}

}  // namespace qtr5tools
