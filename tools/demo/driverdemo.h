#pragma once

namespace simkm::usb {
class Bus;
}

namespace demo {

// Registers the kernel driver, plugs two units, lets Plug and Play load the
// driver and start every function, lists the device interfaces it published,
// changes one unit's rate and shows its filter replaced, then unplugs the
// units; true when each step gave what it should.
bool RunDriverDemo(simkm::usb::Bus& bus);

}  // namespace demo
