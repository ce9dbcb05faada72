// Demo step: Windows audio through each unit's WaveRT filter.
#pragma once

#include <simkm/usbbus.h>

namespace demo {

bool RunWaveRtDemo(simkm::usb::Bus& bus);

}  // namespace demo
