// The kernel driver vrqtr5audio as a driver service of the simulated
// machine: the hardware IDs its INF lists and the pool tags that must be
// empty when it unloads. Register it before plugging units; the PnP manager
// then loads it with the first matching function and unloads it after the last.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

namespace qtr5tools {

inline constexpr const char* kAudioDriverService = "vrqtr5audio";

// "USB\VID_vvvv&PID_pppp&MI_00" (the audio function) and "...&MI_03" (the MIDI function).
std::vector<std::u16string> AudioDriverHardwareIds(USHORT vendorId, USHORT productId);
// The supported device's IDs.
std::vector<std::u16string> AudioDriverHardwareIds();

// The driver's own pool tags: adapter and miniports, USB layer and clients,
// serial-number buffers, data-range copies, MIDI rings.
std::vector<std::string> AudioDriverPoolTags();

// Registers the service for the supported device's functions and any further
// IDs; answers the PnP manager's status (STATUS_OBJECT_NAME_COLLISION when
// the service exists already).
NTSTATUS RegisterAudioDriver(const std::vector<std::u16string>& extraHardwareIds = {});

}  // namespace qtr5tools
