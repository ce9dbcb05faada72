// A small PortCls adapter driver for PortCls's tests: an adapter object with
// IAdapterPowerManagement, a WaveRT and a MIDI miniport that record what
// PortCls asks of them, and the usual start routine that registers one
// subdevice. It keeps a PnP hook in front of PcDispatchIrp, as adapter
// drivers do, and records whether the adapter existed at surprise removal.
#pragma once

#include <portcls.h>

#include <string>
#include <vector>

namespace pcfake {

inline constexpr const char* kService = "pcfake";
inline constexpr const char16_t* kHardwareId = u"ROOT\\PCFAKE";
// The driver's objects and PortCls's own, none of which may outlive the driver.
inline const std::vector<std::string> kPoolTags = {"PcCr", "PcDv", "PcPt", "PcRl", "PcSg", "PcDr"};

struct Options {
    std::u16string subdevice = u"wave_48000";  // registered by the start routine
    bool midi = false;                         // a MIDI subdevice instead of a WaveRT one
    bool failStart = false;
    bool holdStart = false;
    bool failQueryPower = false;
    bool midiReturnsGroup = false;  // the MIDI miniport hands the port a service group
};

void Reset(const Options& options = {});
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// "Start 0" (resource entries), "Query D3", "Notify D3", "Change D3",
// "Capabilities", "Surprise with adapter"/"Surprise without adapter",
// "Miniport gone <name>", "Adapter gone", "Unload".
std::vector<std::string> Events();
void ClearEvents();
int LiveAdapters();
int LiveMiniports();

// What the driver's start routine does for a subdevice, on another name
// (a WaveRT subdevice), and the miniport's withdrawal of its own.
NTSTATUS Install(PDEVICE_OBJECT fdo, const std::u16string& name);
NTSTATUS Uninstall(PDEVICE_OBJECT fdo, const std::u16string& name);

bool WaitUntilStartHeld();
void ReleaseStart(bool fail);

}  // namespace pcfake
