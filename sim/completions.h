// Transfer completions gathered while the unit's lock is held and reported to
// the bus after it is released, so a completion that submits again at once
// never finds the unit locked.
#pragma once

#include <simkm/machineonly.h>

#include <simkm/usbbus.h>

#include <vector>

namespace qtr5sim {

using simkm::usb::Transfer;

struct Completion {
    Transfer* transfer;
    USBD_STATUS status;
    ULONG length;
};

using Completions = std::vector<Completion>;

}  // namespace qtr5sim
