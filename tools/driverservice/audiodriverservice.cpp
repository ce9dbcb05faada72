/*
 * Describes the audio driver to the simulated machine as a service with a name, an entry point,
 * hardware ids and pool tags. RegisterAudioDriver gathers these, adds the caller's extra ids after
 * the built-in ones and returns the registration's status.
 */
#include "audiodriverservice.h"

#include <productids.h>
#include <simkm/devices.h>

#include "driverentry.h"

#include <cstdio>

namespace qtr5tools {

std::vector<std::u16string> AudioDriverHardwareIds(USHORT vendorId, USHORT productId) {
    std::vector<std::u16string> ids;
    // Gives one id for interface 0 and one for interface 3, padded with zeros: vendor 0x12 becomes
    // VID_0012, and the ids end in MI_00 and MI_03.
    for (unsigned function : {0x00u, 0x03u}) {
        char text[64];
        std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X&MI_%02X", vendorId, productId, function);
        ids.emplace_back(text, text + std::char_traits<char>::length(text));
    }
    return ids;
}

std::vector<std::u16string> AudioDriverHardwareIds() {
    return AudioDriverHardwareIds(QTR5_USB_VENDOR_ID, QTR5_USB_PRODUCT_ID);
}

std::vector<std::string> AudioDriverPoolTags() { return {"PcCr", "USBA", "PcNw", "datr", "MSUA"}; }

NTSTATUS RegisterAudioDriver(const std::vector<std::u16string>& extraHardwareIds) {
    simkm::devices::DriverService service;
    service.name = kAudioDriverService;
    service.entry = DriverEntry;
    service.hardwareIds = AudioDriverHardwareIds();
    service.hardwareIds.insert(service.hardwareIds.end(), extraHardwareIds.begin(), extraHardwareIds.end());
    service.poolTags = AudioDriverPoolTags();
    return simkm::devices::RegisterDriverService(service);
}

}  // namespace qtr5tools
