/*
 * Supplies a host with start and stop hooks that plug one simulated unit into a bus and take it
 * away again; the bus lives in a file-level pointer, which both hooks share.
 */
#include "propertyhost.h"

#include "audiodriverservice.h"
#include "audioendpoint.h"

#include <simkm/devices.h>
#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

#include <memory>

namespace waverttest {

namespace {
std::unique_ptr<simkm::usb::Bus> g_bus;
}

qtr5host::HostConfig AudioHostConfig() {
    qtr5host::HostConfig config;
    config.afterStart = [] {
        qtr5tools::RegisterAudioDriver();
        g_bus = std::make_unique<simkm::usb::Bus>();
        g_bus->Plug(qtr5sim::MakeUnit(qtr5sim::UnitConfig{}));
        simkm::devices::WaitForIdle();
    };
    config.beforeStop = [] {
        g_bus.reset();
        simkm::devices::WaitForIdle();
    };
    return config;
}

// Takes the first path listed, or an empty string when there is none; the element-by-element copy
// narrows each character, so only ASCII survives.
std::string WaveFilterPath() {
    auto paths = qtr5engine::WaveRtFilterPaths();
    return paths.empty() ? std::string() : std::string(paths[0].begin(), paths[0].end());
}

}  // namespace waverttest
