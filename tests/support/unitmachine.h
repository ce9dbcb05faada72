// A booted simulated machine with virtual QTR-5 units on a fresh USB bus, for
// tests of driver components that sit on a unit's function PDO.
#pragma once

#include <simkm/machine.h>
#include <simkm/pool.h>
#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

#include <memory>
#include <utility>

namespace drivertest {

class UnitMachine {
public:
    explicit UnitMachine(qtr5sim::UnitConfig config = {}, simkm::usb::PortOptions options = {}) {
        simkm::Boot();
        bus_ = std::make_unique<simkm::usb::Bus>();
        unit_ = qtr5sim::MakeUnit(std::move(config));
        port_ = bus_->Plug(unit_, options);
    }
    ~UnitMachine() {
        bus_.reset();
        simkm::Shutdown();
    }
    UnitMachine(const UnitMachine&) = delete;
    UnitMachine& operator=(const UnitMachine&) = delete;

    // The PDO of the unit's function with that index (0: audio, 1: MIDI), or NULL.
    PDEVICE_OBJECT FunctionPdo(size_t index = 0) const {
        std::vector<simkm::usb::FunctionInfo> functions = bus_->Functions(port_);
        return index < functions.size() ? functions[index].pdo : nullptr;
    }

    qtr5sim::Qtr5Unit& Unit() { return *unit_; }
    simkm::usb::Bus& UsbBus() { return *bus_; }
    simkm::usb::PortId Port() const { return port_; }

private:
    std::unique_ptr<simkm::usb::Bus> bus_;
    std::shared_ptr<qtr5sim::Qtr5Unit> unit_;
    simkm::usb::PortId port_ = 0;
};

// The unit's configuration as the given edit leaves it, answered verbatim.
inline qtr5sim::UnitConfig Edited(qtr5sim::UnitConfig config, const qtr5sim::DescriptorEdit& edit) {
    config.rawConfiguration = qtr5sim::BuildConfiguration(config, edit);
    return config;
}

}  // namespace drivertest
