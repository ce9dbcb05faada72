// A small WDM function driver for the PnP manager's tests: it attaches an FDO
// in AddDevice, publishes one device interface while started, records every
// PnP and power request as it sees it, and fails or holds what a test asks.
#pragma once

#include <wdm.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pnptest {

inline constexpr const char* kService = "pnptest";
inline constexpr const char* kPoolTag = "PnTs";  // one allocation per device, freed at removal
// {8A3E5C21-6B4D-4F0A-9E12-7C5D3B2A1F09}
inline constexpr GUID kInterface = {0x8A3E5C21, 0x6B4D, 0x4F0A, {0x9E, 0x12, 0x7C, 0x5D, 0x3B, 0x2A, 0x1F, 0x09}};

struct Event {
    std::string what;  // "DriverEntry", "AddDevice", "START", "QUERY_POWER D3", "Unload", ...
    PDEVICE_OBJECT pdo = nullptr;
    KIRQL irql = PASSIVE_LEVEL;
    std::thread::id thread;
    NTSTATUS preset = STATUS_SUCCESS;  // IoStatus.Status as the IRP arrived
};

// What the driver does wrong on request; set before the device arrives.
struct Behaviour {
    bool failEntry = false;
    bool failAddDevice = false;
    bool failStart = false;
    bool failQueryStop = false;
    bool failQueryRemove = false;
    bool failQueryPower = false;
    bool leakAtRemove = false;
    bool holdStart = false;  // the start waits for ReleaseStart
};

void Reset(const Behaviour& behaviour = {});
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
// The test driver's service, for devices of these hardware IDs.
NTSTATUS RegisterService(std::vector<std::u16string> hardwareIds);

std::vector<Event> Events();
std::vector<std::string> EventNames(PDEVICE_OBJECT pdo = nullptr);  // of one device, or all
std::u16string RegistryPath();                                      // as DriverEntry got it
std::u16string ParameterSeen();                                     // "Parameters\Greeting" as DriverEntry read it
ULONG ResourceCountSeen();  // entries of the last start's translated list, ~0 for none

// A start that holds: wait until it is running, then let it go (fail: it fails).
bool WaitUntilStartHeld();
void ReleaseStart(bool fail = false);

}  // namespace pnptest
