/*
 * Runs a simulated machine for as long as a ServiceDemoHost object lives. The constructor gives
 * the host two callbacks: one registers the driver and plugs the units, the other unplugs them
 * before the stop. Both reach the bus through a raw pointer to Impl.
 */
#include "servicedemohost.h"

#include "audiodriverservice.h"

#include <simkm/devices.h>
#include <simkm/usbbus.h>

#include <qtr5host/host.h>

#include "sim/qtr5unit.h"

#include <cstdio>

namespace demo {

struct ServiceDemoHost::Impl {
    std::unique_ptr<simkm::usb::Bus> bus;
    std::unique_ptr<qtr5host::Host> host;
};

ServiceDemoHost::ServiceDemoHost(const std::string& stateDir, int units, double timeScale)
    : impl_(std::make_unique<Impl>()) {
    qtr5host::HostConfig config;
    config.stateDir = stateDir;
    Impl* impl = impl_.get();
    config.afterStart = [impl, units, timeScale] {
        qtr5tools::RegisterAudioDriver();
        impl->bus = std::make_unique<simkm::usb::Bus>();
        simkm::usb::PortOptions options;
        options.timeScale = timeScale;
        for (int number = 0; number < units; ++number) {
            qtr5sim::UnitConfig unit;
            unit.serial = qtr5sim::UnitSerial(7 + number);
            impl->bus->Plug(qtr5sim::MakeUnit(unit), options);
        }
        // Lets the devices settle, so that the units are ready when the start callback returns.
        simkm::devices::WaitForIdle();
    };
    config.beforeStop = [impl] {
        impl->bus.reset();
        simkm::devices::WaitForIdle();
    };
    impl_->host = std::make_unique<qtr5host::Host>(config);
    std::string error;
    started_ = impl_->host->Start(&error);
    if (!started_) std::printf("  the host did not start: %s\n", error.c_str());
}

// Ends the host while Impl and its bus still exist for the beforeStop callback.
ServiceDemoHost::~ServiceDemoHost() { impl_->host.reset(); }

}  // namespace demo
