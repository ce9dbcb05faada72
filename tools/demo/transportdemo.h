#pragma once

namespace simkm::usb {
class Bus;
}

namespace demo {

// Brings up the USB transport on a SuperSpeed and a HighSpeed unit, prints
// what it found and streams loopback through them; true when every frame checked.
bool RunTransportDemo(simkm::usb::Bus& bus);

}  // namespace demo
