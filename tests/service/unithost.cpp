// The kernel side of the service tests' machine: the driver registered and
// one unit plugged when the host starts, unplugged before it stops.
#include <simkm/devices.h>
#include <simkm/usbbus.h>

#include <gtest/gtest.h>

#include <qtr5host/host.h>

#include <memory>

#include "audiodriverservice.h"
#include "sim/qtr5unit.h"

namespace servicetest {

namespace {

std::unique_ptr<simkm::usb::Bus>& UnitBus() {
    static std::unique_ptr<simkm::usb::Bus> bus;
    return bus;
}

}  // namespace

qtr5host::HostConfig UnitHostConfig() {
    qtr5host::HostConfig config;
    config.afterStart = [] {
        EXPECT_EQ(qtr5tools::RegisterAudioDriver(), STATUS_SUCCESS);
        UnitBus() = std::make_unique<simkm::usb::Bus>();
        UnitBus()->Plug(qtr5sim::MakeUnit());
        EXPECT_TRUE(simkm::devices::WaitForIdle());
    };
    config.beforeStop = [] {
        UnitBus().reset();
        simkm::devices::WaitForIdle();
    };
    return config;
}

}  // namespace servicetest
