// Test support: the host with the kernel driver and units plugged on demand.
#include "unitsmachine.h"

#include "audiodriverservice.h"

#include <simkm/devices.h>
#include <simkm/pnp.h>
#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

#include <map>
#include <mutex>

namespace qtr5test {

// lock covers the map, the counter and the bus calls of Plug, Unplug and InstanceId, so they can
// come from several threads. The host's hooks set and drop bus without taking it, so no such call
// may overlap the host's start or stop.
struct UnitsMachine::Impl {
    std::mutex lock;
    std::unique_ptr<simkm::usb::Bus> bus;
    std::map<int, simkm::usb::PortId> ports;
    int nextUnit = 0;
    std::unique_ptr<qtr5test::TestHost> host;
};

UnitsMachine::UnitsMachine() : impl_(std::make_unique<Impl>()) {
    qtr5host::HostConfig config;
    Impl* impl = impl_.get();
    config.afterStart = [impl] {
        qtr5tools::RegisterAudioDriver();
        impl->bus = std::make_unique<simkm::usb::Bus>();
    };
    config.beforeStop = [impl] {
        impl->bus.reset();
        simkm::devices::WaitForIdle();
    };
    impl_->host = std::make_unique<qtr5test::TestHost>(config);
}

// Ends the host while Impl is still whole, as the stop hook drops the bus through it.
UnitsMachine::~UnitsMachine() { impl_->host.reset(); }

int UnitsMachine::Plug(const std::string& serial, BusSpeed speed) {
    qtr5sim::UnitConfig unit;
    unit.serial = serial;
    unit.speed = speed == BusSpeed::Super  ? simkm::usb::Speed::Super
                 : speed == BusSpeed::High ? simkm::usb::Speed::High
                                           : simkm::usb::Speed::Full;
    unit.padPackets = true;
    simkm::usb::PortOptions options;
    options.timeScale = 0.25;
    std::lock_guard<std::mutex> guard(impl_->lock);
    simkm::usb::PortId port = impl_->bus->Plug(qtr5sim::MakeUnit(unit), options);
    // Waiting under the lock keeps another plug or removal from mixing with this one's device
    // start.
    simkm::devices::WaitForIdle();
    impl_->ports[impl_->nextUnit] = port;
    // Numbers are not reused: after units 0 and 1, unplugging 0 and plugging again gives 2.
    return impl_->nextUnit++;
}

void UnitsMachine::Unplug(int unit) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    auto found = impl_->ports.find(unit);
    // An unknown number, or a unit already unplugged, is ignored.
    if (found == impl_->ports.end()) return;
    impl_->bus->Unplug(found->second);
    simkm::devices::WaitForIdle();
    impl_->bus->DeletePdos(found->second);
    impl_->ports.erase(found);
}

std::u16string UnitsMachine::InstanceId(int unit) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    auto found = impl_->ports.find(unit);
    if (found == impl_->ports.end()) return u"";
    auto functions = impl_->bus->Functions(found->second);
    // Function 0 is the audio function; a unit without functions gives an empty string.
    return functions.empty() ? u"" : simkm::pnp::InstanceIdOf(functions[0].pdo);
}

}  // namespace qtr5test
