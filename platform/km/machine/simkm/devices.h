// The Plug and Play manager and the power manager of the simulated machine:
// driver services, the arrival and removal of devices, their state and their
// power. Every PnP and power request goes to a device stack at PASSIVE_LEVEL
// on the PnP manager's one worker thread, so requests for a device never
// overlap. Not for package code.
#pragma once

#include <simkm/machineonly.h>

#include <simkm/pnp.h>
#include <wdm.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace simkm::devices {

// What a driver's INF and its Services key give Windows. A device whose
// hardware or compatible IDs hold one of hardwareIds (compared without regard
// to case, hardware IDs first) gets this driver; the driver is loaded with its
// first device and unloaded after its last, and then no pool may be left under
// poolTags. A test may fill "<service key>\Parameters" beforehand.
struct DriverService {
    std::string name;  // "\Driver\<name>", key "\Registry\Machine\System\CurrentControlSet\Services\<name>"
    PDRIVER_INITIALIZE entry = nullptr;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::string> poolTags;
};

// STATUS_INVALID_PARAMETER without a name, entry or ID; STATUS_OBJECT_NAME_COLLISION
// for a name in use. Devices present already are not looked at again.
NTSTATUS RegisterDriverService(const DriverService& service);

enum class DeviceState {
    Arriving,  // reported, not yet looked at
    NoDriver,  // no service matched, or its driver did not load or add the device
    Started,
    StartFailed,      // the start failed and the stack was removed
    SurpriseRemoved,  // gone from the bus; removed once its files are closed
    Removed,          // the stack is gone (orderly removal, or after surprise removal)
};
const char* DeviceStateName(DeviceState state);

struct DeviceStatus {
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string instanceId;
    std::string service;  // empty while no driver was chosen
    DeviceState state = DeviceState::Arriving;
    bool present = true;                            // false once reported missing
    ULONG openFiles = 0;                            // files opened through the device's interfaces
    NTSTATUS startStatus = STATUS_SUCCESS;          // of the last IRP_MN_START_DEVICE
    DEVICE_POWER_STATE powerState = PowerDeviceD0;  // as the last completed set left it
    DEVICE_CAPABILITIES capabilities{};             // as the stack answered after the start
};

// Devices the PnP manager knows, in arrival order. A device goes from this
// list when its PDO is deleted.
std::vector<DeviceStatus> Devices();
bool FindDevice(PDEVICE_OBJECT pdo, DeviceStatus* status);

bool DriverLoaded(const std::string& service);
PDRIVER_OBJECT LoadedDriver(const std::string& service);  // NULL when not loaded
unsigned DriverLoadCount(const std::string& service);     // DriverEntry calls since boot

// Waits until every event reported so far (arrivals, removals, last file
// closes) has been handled. False after the time-out.
bool WaitForIdle(std::chrono::milliseconds timeout = std::chrono::seconds(60));

// One PnP or power IRP the manager sent (power IRPs from PoRequestPowerIrp
// included), with the status the stack completed it with.
struct SentIrp {
    UCHAR major;
    UCHAR minor;
    DEVICE_POWER_STATE powerState;  // power IRPs for a device power state
    NTSTATUS status;
};
std::vector<SentIrp> IrpLog(PDEVICE_OBJECT pdo);

// --- requests the machine makes of a device; each waits for its end and
// answers its status. Not on the PnP thread. STATUS_INVALID_DEVICE_STATE
// unless the device is started (or, for RemoveDevice, has a stack).

// IRP_MN_QUERY_POWER then IRP_MN_SET_POWER for a device power state. When the
// query fails (or vetoQuery is set, which vetoes it after the drivers agreed)
// no set for the new state follows but one for the unchanged state, so that the
// drivers can undo what the query prepared; the answer is then the query's
// failure (STATUS_POWER_STATE_INVALID for the machine's veto).
NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state, bool vetoQuery = false);
// IRP_MN_QUERY_REMOVE_DEVICE, then IRP_MN_REMOVE_DEVICE; a failed query, or
// files still open (STATUS_DEVICE_BUSY), sends IRP_MN_CANCEL_REMOVE_DEVICE instead.
NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo);
// IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE and IRP_MN_START_DEVICE again
// (a failed restart removes the stack); a failed query sends
// IRP_MN_CANCEL_STOP_DEVICE instead.
NTSTATUS StopDevice(PDEVICE_OBJECT pdo);

// --- root-enumerated devices: the PnP manager's own bus driver makes the PDO
// and its node (info.instanceId such as "ROOT\MEDIA\0000"). RemoveRootDevice
// reports it missing; the PDO goes after its removal.
NTSTATUS CreateRootDevice(const pnp::DeviceNodeInfo& info, PDEVICE_OBJECT* pdo);
void RemoveRootDevice(PDEVICE_OBJECT pdo);

// --- for the machine's bus drivers.
// A PDO with its device node: the PnP manager looks for its driver.
// deletePdo runs on the PnP thread once the device, reported missing, has been
// removed; it deletes the node and the PDO.
void ReportArrival(PDEVICE_OBJECT pdo, std::function<void()> deletePdo);
void ReportMissing(PDEVICE_OBJECT pdo);
// Before a bus deletes a missing PDO itself: waits until the PnP manager has
// removed the device and run deletePdo (true), or, for a device it does not
// manage, forgets it (false: the bus deletes the PDO). Never on a thread the
// removal needs (the bus's own).
bool WaitUntilDeleted(PDEVICE_OBJECT pdo, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace simkm::devices
