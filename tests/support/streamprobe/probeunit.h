// Units for streaming on a booted machine with the audio driver registered:
// plugged so that their function starts at a given rate, their adapter found,
// and unplugged with the removal waited for.
#pragma once

#include "adaptercommon.h"

#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

namespace qtr5tools {

// The rate is stored in the function's hardware key first (SuperSpeed and
// HighSpeed; a full-speed function takes its one rate): a unit of the same
// configuration is plugged once to learn the device node. Unit, when given,
// receives the unit that stays plugged.
simkm::usb::PortId PlugAtRate(simkm::usb::Bus& bus, const qtr5sim::UnitConfig& config, ULONG rate,
                              const simkm::usb::PortOptions& options = {},
                              std::shared_ptr<qtr5sim::Qtr5Unit>* unit = nullptr);
PDEVICE_OBJECT AudioPdo(simkm::usb::Bus& bus, simkm::usb::PortId port);
// The adapter of a started function, or NULL.
CAdapterCommon* AdapterOf(PDEVICE_OBJECT pdo);
// Surprise removal and removal; the adapter goes with it.
void UnplugUnit(simkm::usb::Bus& bus, simkm::usb::PortId port);

}  // namespace qtr5tools
