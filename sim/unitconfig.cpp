/*
 * Supplies the clock list and IDs that a UnitConfig starts from, and stateless functions that map
 * speed and rate to bus figures, with Low and Full sharing the same results.
 */
#include "sim/unitconfig.h"

#include "include/productids.h"

#include <cstdio>

namespace qtr5sim {

const USHORT kUnitVendorId = QTR5_USB_VENDOR_ID;
const USHORT kUnitProductId = QTR5_USB_PRODUCT_ID;
// Flipping the lowest bit gives an ID that differs from the unit's whatever value the build sets.
const USHORT kOtherVendorId = QTR5_USB_VENDOR_ID ^ 0x0001;

std::vector<FrequencySubrange> DiscreteRates() {
    std::vector<FrequencySubrange> rates;
    for (ULONG hz : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        rates.push_back({hz, hz, 0});
    }
    return rates;
}

std::vector<ClockSourceConfig> DefaultClockSources() {
    return {
        {.id = 37, .name = "WORD CLOCK", .external = true},
        {.id = 38, .name = "ADAT", .external = true},
        {.id = 39, .name = "S/PDIF", .external = true},
        {.id = 40, .name = "INTERNAL", .external = false},
    };
}

std::string UnitSerial(unsigned n) {
    char text[32];
    std::snprintf(text, sizeof(text), "VQ5-%06u", 100 + n);
    return text;
}

unsigned SlotsPerFrame(Speed speed, ULONG rate) {
    switch (speed) {
    case Speed::Super:
        return 32;
    case Speed::High:
        return rate >= 176400 ? 16 : 32;
    default:
        return 2;
    }
}

// Takes no rate: HighSpeed names 32 channels even from 176400 Hz up, where SlotsPerFrame gives 16.
UCHAR ChannelsForSpeed(Speed speed) { return speed == Speed::Super || speed == Speed::High ? 32 : 2; }

USHORT BulkPacketSize(Speed speed) {
    switch (speed) {
    case Speed::Super:
        return 1024;
    case Speed::High:
        return 512;
    default:
        return 64;
    }
}

}  // namespace qtr5sim
